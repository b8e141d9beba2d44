/*
 * Table tests for Generate. Each case starts from a quiet edge where every source is healthy and
 * no rule fires, changes a few fields, and compares the alerts rendered as one line each. A second
 * test turns many rules on at once and checks only their codes, pinning the order in which rules
 * append. A third builds snapshots by hand to cover switched-off collectors and the stub_status
 * page, which quiet leaves unset.
 */
#include "internal/alerts/alerts.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/encode_compact.hpp"

namespace gatewarden::alerts {
namespace {

// The records a case can change; generate copies them into a fresh snapshot.
struct Input {
  config::Config cfg;
  nginx::Live live;
  nginx::StatusTree tree;
  nginx::PrometheusScrape prom;
  waf::Status waf;
  geoip::Status geo;
};

// The snapshot holding in's records.
std::vector<model::Alert> generate(const Input& in) {
  // StubStatus stays unset and Collectors empty, so every collector counts as on and no page is
  // configured.
  snapshot::Snapshot s;
  s.Live = in.live;
  s.StatusTree = in.tree;
  s.Prometheus = in.prom;
  s.WAF = in.waf;
  s.GeoIP = in.geo;
  return Generate(in.cfg, s);
}

// A healthy edge: every source there, nothing to report.
Input quiet() {
  Input in;
  in.live.Available = true;
  in.live.Schema = nginx::kTelemetrySchema;
  // With 1000 requests the 5xx ratio is simply c5xx/1000. Cache counters stay zero, so there is no
  // cache alert. The CRS is configured and rules is unset, so no CRS or rules-based alert fires.
  in.live.Connections.RequestsTotal = 1000;
  in.tree.Available = true;
  in.prom.Available = true;
  in.waf.available = true;
  in.waf.enabled = true;
  in.waf.mode = "On";
  in.waf.crs.configured = true;
  in.waf.audit.exists = true;
  in.waf.audit.path = "/var/log/modsecurity/audit.log";
  in.geo.enabled = true;
  in.geo.available = true;
  in.geo.active = true;
  in.geo.source = "local_mmdb";
  return in;
}

// One alert as one line: severity code source "message" key=value ...
std::string line(const model::Alert& a) {
  // Details follow the message as key=value pairs. The expected strings list keys sorted, not in
  // insertion order, and show arrays and objects as compact JSON.
  std::string s = a.severity + " " + a.code + " " + a.source + " \"" + a.message + "\"";
  for (const auto& [k, v] : a.details) {
    s += " " + k + "=";
    if (v.is_string()) s += v.as_string();
    else if (v.is_bool()) s += v.as_bool() ? "true" : "false";
    else if (v.is_number()) s += v.number_text();
    else s += json::EncodeCompact(v);
  }
  return s;
}

std::vector<std::string> run(const Input& in) {
  std::vector<std::string> out;
  for (const auto& a : generate(in)) out.push_back(line(a));
  return out;
}

// One table row: a name shown on failure, an edit applied to a fresh quiet input, and the exact
// lines expected, in order.
struct Case {
  const char* name;
  std::function<void(Input&)> change;
  std::vector<std::string> want;
};

TEST(Generate, RulesTable) {
  const std::vector<Case> cases = {
      {"quiet edge", [](Input&) {}, {}},
      {"live down: only the nginx rule of its kind, even with tree and scrape gone",
       [](Input& in) {
         // The 5xx count and the down peers would each alert, but with the API unreachable
         // nginxRules never runs, and the tree and scrape checks are skipped too.
         in.live.Available = false;
         in.live.Connections.Responses.c5xx = 1000;
         in.live.Upstreams.Down = 3;
         in.tree.Available = false;
         in.prom.Available = false;
       },
       {"critical nginx_api_down nginx \"NGINX GateWarden JSON API is unreachable\""}},
      {"schema with trailing blank is fine", [](Input& in) { in.live.Schema += " "; }, {}},
      {"other schema quoted verbatim", [](Input& in) { in.live.Schema = " x.v2"; },
       {"warning nginx_schema_mismatch nginx \"Unexpected NGINX telemetry schema:  x.v2\" schema= x.v2"}},
      {"5xx warning", [](Input& in) { in.live.Connections.Responses.c5xx = 60; },
       {"warning nginx_5xx_high nginx \"NGINX 5xx response ratio is high\" ratio=0.06"}},
      {"5xx at the critical threshold", [](Input& in) { in.live.Connections.Responses.c5xx = 200; },
       {"critical nginx_5xx_high nginx \"NGINX 5xx response ratio is critical\" ratio=0.2"}},
      {"no requests, default thresholds", [](Input& in) { in.live.Connections.RequestsTotal = 0; }, {}},
      {"no requests, warning threshold 0",
       [](Input& in) {
         // With no requests the ratio is 0, which meets a warning threshold of 0.
         in.live.Connections.RequestsTotal = 0;
         in.cfg.Health.High5xxRatioWarning = 0;
       },
       {"warning nginx_5xx_high nginx \"NGINX 5xx response ratio is high\" ratio=0"}},
      {"upstreams down, failing, busy",
       [](Input& in) {
         // The three upstream rules fire independently, in the order down, fails, busy.
         in.live.Upstreams.Down = 2;
         in.live.Upstreams.Fails = 5;
         in.live.Upstreams.Busy = 1;
       },
       {"critical upstream_down nginx.upstreams \"One or more upstream peers are down\" down=2",
        "warning upstream_fails_detected nginx.upstreams \"Upstream failures were detected\" fails=5",
        "warning upstream_busy nginx.upstreams \"Upstream busy events were detected\" busy=1"}},
      {"fails threshold 0 fires without failures", [](Input& in) { in.cfg.Health.UpstreamFailsWarning = 0; },
       {"warning upstream_fails_detected nginx.upstreams \"Upstream failures were detected\" fails=0"}},
      {"cache 30 hits 70 misses",
       [](Input& in) {
         // 30 of 100 events are hits, giving 0.3.
         in.live.Cache.Hit = 30;
         in.live.Cache.Miss = 70;
       },
       {"info cache_hit_ratio_low nginx.cache \"Cache hit ratio is below the configured target\" hitRatio=0.3"}},
      {"cache without hits", [](Input& in) { in.live.Cache.Miss = 100; }, {}},
      {"cache at the target is fine",
       [](Input& in) {
         // 50 hits of 100 counted events give 0.5, which must not fall below the default target;
         // Dynamic counts toward the total.
         in.live.Cache.Hit = 50;
         in.live.Cache.Dynamic = 50;
       },
       {}},
      {"limit rejections",
       [](Input& in) {
         in.live.Limits.LimitReqRejected = 4;
         in.live.Limits.LimitConnRejected = 1;
       },
       {"warning limit_req_rejections nginx.limits \"limit_req rejections were detected\" rejected=4",
        "warning limit_conn_rejections nginx.limits \"limit_conn rejections were detected\" rejected=1"}},
      {"tree and scrape gone while live is there",
       [](Input& in) {
         // Both second views fail while telemetry reads fine, so each raises its own warning.
         in.tree.Available = false;
         in.prom.Available = false;
       },
       {"warning status_tree_unavailable nginx.status_tree \"NGINX status-tree adapter is unavailable while JSON "
        "telemetry is available\"",
        "warning prometheus_unavailable nginx.prometheus \"Native NGINX Prometheus endpoint is unavailable while "
        "JSON telemetry is available\""}},
      {"WAF wanted but missing: only its own rule",
       [](Input& in) {
         in.cfg.WAF.Enabled = "true";
         // A default Status is unavailable, and the early return hides everything else about the
         // WAF.
         in.waf = waf::Status{};
       },
       {"warning waf_not_installed waf \"WAF/ModSecurity layer is not installed or not detectable\""}},
      {"WAF 'enabled' is wanted too",
       [](Input& in) {
         in.cfg.WAF.Enabled = "enabled";
         in.waf.available = false;
       },
       {"warning waf_not_installed waf \"WAF/ModSecurity layer is not installed or not detectable\""}},
      {"WAF 'True' (letter case) is not",
       [](Input& in) {
         // Matching is case-sensitive, so this falls to info.
         in.cfg.WAF.Enabled = "True";
         in.waf.available = false;
       },
       {"info waf_not_installed waf \"WAF/ModSecurity layer is not installed or not detectable\""}},
      {"WAF auto and missing", [](Input& in) { in.waf.available = false; },
       {"info waf_not_installed waf \"WAF/ModSecurity layer is not installed or not detectable\""}},
      {"WAF detection only, CRS incomplete, audit log missing",
       [](Input& in) {
         // rules stays unset, so the unconfigured CRS gets the layout alert, not the inclusion
         // alert; rulesIncludeExists stays false and shows as such.
         in.waf.mode = "DetectionOnly";
         in.waf.crs.configured = false;
         in.waf.crs.setup = "/etc/modsecurity/crs/crs-setup.conf";
         in.waf.crs.setupExists = true;
         in.waf.crs.rulesInclude = "/usr/share/modsecurity-crs/rules/*.conf";
         in.waf.audit.exists = false;
       },
       {"info waf_detection_only waf \"WAF is running in DetectionOnly mode\"",
        "warning waf_crs_layout_incomplete waf.crs \"OWASP CRS canonical include layout is incomplete\" "
        "rulesInclude=/usr/share/modsecurity-crs/rules/*.conf rulesIncludeExists=false "
        "setup=/etc/modsecurity/crs/crs-setup.conf setupExists=true",
        "warning waf_audit_log_missing waf \"WAF audit log path does not exist\" path=/var/log/modsecurity/audit.log"}},
      {"mode in other letter case is not detection only", [](Input& in) { in.waf.mode = "detectiononly"; }, {}},
      {"overlay newer than the running nginx workers",
       [](Input& in) {
         // No pending files, so the overlay wording applies. The workers' extra 250 ms shows as a
         // .25 fraction in the formatted time.
         in.waf.modePending = true;
         in.waf.overlayModifiedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000060));
         in.waf.workersStartedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000250));
       },
       {"warning waf_mode_pending waf \"WAF engine mode overlay is newer than the running nginx workers; nginx has "
        "not been reloaded since it was written\" mode=On overlayModifiedAt=2027-01-15T08:01:00Z "
        "workersStartedAt=2027-01-15T08:00:00.25Z"}},
      {"overlay loaded, or workers not found", [](Input& in) { in.waf.modePending = false; }, {}},
      {"the running configuration: ModSecurity on nowhere, the CRS not loaded, a context in another mode, a "
       "rules file edited since the reload",
       [](Input& in) {
         // The full layout exists and a rules status is present, so the inclusion alert replaces
         // the layout alert. Its empty modsecurityOn list also raises waf_modsecurity_off.
         in.waf.crs.available = in.waf.crs.setupExists = in.waf.crs.rulesIncludeExists = true;
         in.waf.crs.configured = false;
         in.waf.crs.rulesPath = "/usr/share/modsecurity-crs/rules";
         waf::RulesStatus r;
         r.modeContexts.push_back({"http > server 80 > location /api/", "DetectionOnly", "/etc/nginx/x.conf", 9});
         in.waf.rules = r;
         in.waf.modePending = true;
         // The expected message is the reload wording, so at least one of these files lies outside
         // the overlay directory.
         in.waf.pendingFiles = {"/var/lib/gatewarden/generated/waf/10-quorix-waf-engine.before.conf",
                                "/etc/nginx/modsecurity.conf"};
       },
       {"warning waf_modsecurity_off waf \"ModSecurity is switched on in no http, server or location context of "
        "the running nginx configuration\"",
        "warning waf_mode_contexts_differ waf \"Some nginx contexts run another WAF engine mode than the one "
        "reported\" contexts=[{\"context\":\"http \\u003e server 80 \\u003e location /api/\",\"mode\":\"DetectionOnly\"}] mode=On",
        "warning waf_mode_pending waf \"Files nginx reads for ModSecurity changed after the running nginx workers "
        "started; nginx has not been reloaded since\" files=[\"/var/lib/gatewarden/generated/waf/"
        "10-quorix-waf-engine.before.conf\",\"/etc/nginx/modsecurity.conf\"] mode=On",
        "warning waf_crs_not_included waf.crs \"OWASP CRS is installed but no rules file the running nginx loads "
        "includes it\" rulesPath=/usr/share/modsecurity-crs/rules"}},
      {"GeoIP strict without databases",
       [](Input& in) {
         // Strict makes the missing database critical; enabled stays true from quiet, so
         // fallback_active follows.
         in.cfg.GeoIP.Strict = true;
         in.geo.available = false;
         in.geo.active = false;
         in.geo.source = "fallback_no_database";
       },
       {"critical geoip_database_missing geoip \"GeoIP database is not available; fallback values are active\"",
        "info geoip_fallback_active geoip \"GeoIP fallback is active\" source=fallback_no_database"}},
      {"GeoIP disabled without databases",
       [](Input& in) {
         // Disabled and without databases: fallback_active needs enabled and config_inactive needs
         // available, so neither fires.
         in.geo.enabled = false;
         in.geo.available = false;
         in.geo.active = false;
       },
       {"info geoip_database_missing geoip \"GeoIP database is not available; fallback values are active\""}},
      {"GeoIP disabled while a database is there",
       [](Input& in) {
         // available stays true from quiet, so a disabled GeoIP with a database warns.
         in.geo.enabled = false;
         in.geo.active = false;
         in.geo.source = "fallback_no_database";
       },
       {"warning geoip_config_inactive geoip \"GeoIP databases exist but GeoIP is inactive\""}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh quiet input, so edits never leak between rows.
    Input in = quiet();
    c.change(in);
    EXPECT_EQ(run(in), c.want) << c.name;
  }
}

// Every rule that can fire together with the others, compared by code in exact order. The three
// rules-based WAF alerts are absent because rules stays unset. nginx_api_down and the stub_status
// rules cannot join, since they exclude the nginx rules or need a page.
TEST(Generate, EveryRuleInOrder) {
  Input in = quiet();
  in.live.Schema = "other";
  in.live.Connections.Responses.c5xx = 100;
  // Positional values for the summary's fields; the expected codes need Down, Fails and Busy each
  // to trigger.
  in.live.Upstreams = {1, 2, 1, 0, 1, 1, 0, 0};
  // 1 hit in 10 events gives 0.1.
  in.live.Cache.Hit = 1;
  in.live.Cache.Miss = 9;
  in.live.Limits.LimitReqRejected = 1;
  in.live.Limits.LimitConnRejected = 1;
  in.tree.Available = false;
  in.prom.Available = false;
  in.waf.mode = "DetectionOnly";
  // modePending with no pending files; only the code is checked here.
  in.waf.modePending = true;
  in.waf.crs.configured = false;
  in.waf.audit.exists = false;
  in.geo.available = false;
  in.geo.active = false;
  std::vector<std::string> codes;
  for (const auto& a : generate(in)) codes.push_back(a.code);
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "nginx_schema_mismatch", "nginx_5xx_high", "upstream_down", "upstream_fails_detected",
                       "upstream_busy", "cache_hit_ratio_low", "limit_req_rejections", "limit_conn_rejections",
                       "status_tree_unavailable", "prometheus_unavailable", "waf_detection_only",
                       "waf_mode_pending", "waf_crs_layout_incomplete", "waf_audit_log_missing", "geoip_database_missing",
                       "geoip_fallback_active"}));
}

}  // namespace
}  // namespace gatewarden::alerts

namespace gatewarden::alerts {
namespace {

// stub_status and the sources switched off: a source that is off raises
// nothing; the page is critical only when it is the one view of nginx.
TEST(Generate, StubStatusAndSourcesSwitchedOff) {
  // One row: the collectors to switch off, the page's state, the telemetry's availability and the
  // expected severity and code pairs.
  struct OffCase {
    const char* name;
    std::vector<const char*> off;   // collectors switched off
    std::optional<bool> stub;       // nullopt: not configured; else its Available
    bool liveAvailable;
    std::vector<std::string> want;  // severity code
    bool viewsAvailable = true;     // the status tree and the Prometheus text
  };
  const std::vector<OffCase> cases = {
      {"only stub_status, read", {snapshot::kNginxAPI, snapshot::kNginxStatusTree, snapshot::kNginxPrometheus}, true,
       false, {}},
      {"only stub_status, unreadable",
       {snapshot::kNginxAPI, snapshot::kNginxStatusTree, snapshot::kNginxPrometheus}, false, false,
       {"critical nginx_stub_status_down"}},
      {"telemetry too, page unreadable", {}, false, true, {"warning nginx_stub_status_down"}},
      {"telemetry down, page read", {}, true, false, {"critical nginx_api_down"}},
      {"tree and scrape off while unavailable", {snapshot::kNginxStatusTree, snapshot::kNginxPrometheus}, std::nullopt,
       true, {}, false},
      {"tree and scrape on and unavailable", {}, std::nullopt, true,
       {"warning status_tree_unavailable", "warning prometheus_unavailable"}, false},
      {"no nginx source at all", {snapshot::kNginxAPI}, std::nullopt, false, {"warning nginx_source_missing"}},
  };
  for (const auto& c : cases) {
    Input in = quiet();
    // Built by hand instead of through generate, so Collectors and StubStatus can be set.
    snapshot::Snapshot s;
    s.Live = in.live;
    s.Live.Available = c.liveAvailable;
    s.WAF = in.waf;
    s.GeoIP = in.geo;
    s.StatusTree.Available = s.Prometheus.Available = c.viewsAvailable;
    // A collector listed with false counts as switched off for configured.
    for (const char* name : c.off) s.Collectors.push_back({name, false});
    if (c.stub) {
      // emplace makes the page configured; its Available then takes the row's value.
      s.StubStatus.emplace();
      s.StubStatus->Available = *c.stub;
    }
    std::vector<std::string> got;
    // Only severity and code are compared, so messages and details may differ here.
    for (const auto& a : Generate(in.cfg, s)) got.push_back(a.severity + " " + a.code);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace gatewarden::alerts
