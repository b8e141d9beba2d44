/*
 * Turns one snapshot and the health, WAF and GeoIP settings into an ordered list of alerts.
 * Generate first picks the nginx source that applies: the telemetry document when its collector is
 * on, otherwise the stub_status page. Only a readable telemetry document lets nginxRules and the
 * status-tree and Prometheus checks run. The stub_status check, wafRules and geoRules then follow
 * in that order, all appending to the same vector. So the output order is the call order, and
 * inside each helper it is the order of its if statements. Nothing is kept between calls.
 */
#include "internal/alerts/alerts.hpp"

#include <string>
#include <utility>

#include "internal/collectors/waf/collector.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::alerts {

namespace {

// Builds one alert; details default to an empty object for the rules that carry no values.
model::Alert alert(std::string severity, std::string code, std::string message, std::string source,
                   json::Object details = {}) {
  return model::Alert{std::move(severity), std::move(code), std::move(message), std::move(source),
                      std::move(details)};
}

// A details object with a single key, the shape most rules attach.
json::Object one(std::string_view key, json::Value v) {
  json::Object o;
  o.set(key, std::move(v));
  return o;
}

// 5xx responses over all requests; 0 without requests.
double ratio5xx(const nginx::Connections& c) {
  // A zero or negative total gives 0, so a warning threshold of 0 still raises the 5xx rule on an
  // edge with no requests.
  if (c.RequestsTotal <= 0) return 0;
  return static_cast<double>(c.Responses.c5xx) / static_cast<double>(c.RequestsTotal);
}

void nginxRules(const config::HealthConfig& h, const nginx::Live& live, std::vector<model::Alert>& out) {
  // The schema is compared after trimming, but the message and details quote it untrimmed, so "
  // x.v2" shows with its leading space.
  if (util::TrimSpace(live.Schema) != nginx::kTelemetrySchema) {
    out.push_back(alert("warning", "nginx_schema_mismatch", "Unexpected NGINX telemetry schema: " + live.Schema,
                        "nginx", one("schema", json::Value(live.Schema))));
  }
  const double r = ratio5xx(live.Connections);
  // Critical is tested first and the branches exclude each other, so at most one nginx_5xx_high
  // alert appears. With 60 5xx responses out of 1000 requests the ratio is 0.06.
  if (r >= h.High5xxRatioCritical) {
    out.push_back(alert("critical", "nginx_5xx_high", "NGINX 5xx response ratio is critical", "nginx",
                        one("ratio", json::Value::Number(r))));
  } else if (r >= h.High5xxRatioWarning) {
    out.push_back(alert("warning", "nginx_5xx_high", "NGINX 5xx response ratio is high", "nginx",
                        one("ratio", json::Value::Number(r))));
  }
  const nginx::UpstreamsSummary& up = live.Upstreams;
  if (up.Down > 0) {
    out.push_back(alert("critical", "upstream_down", "One or more upstream peers are down", "nginx.upstreams",
                        one("down", json::Value::Int(up.Down))));
  }
  // Uses >=, so a threshold of 0 raises this alert even when Fails is 0.
  if (up.Fails >= h.UpstreamFailsWarning) {
    out.push_back(alert("warning", "upstream_fails_detected", "Upstream failures were detected", "nginx.upstreams",
                        one("fails", json::Value::Int(up.Fails))));
  }
  if (up.Busy > 0) {
    out.push_back(alert("warning", "upstream_busy", "Upstream busy events were detected", "nginx.upstreams",
                        one("busy", json::Value::Int(up.Busy))));
  }
  const nginx::CacheSummary& c = live.Cache;
  const int64_t total = c.Hit + c.Miss + c.Bypass + c.Expired + c.Stale + c.Updating + c.Revalidated + c.Dynamic;
  // Without any hit there is no ratio and no alert, so an all-miss cache stays quiet. Example: 30
  // hits and 70 misses give 30/100 = 0.3.
  if (total > 0 && c.Hit > 0) {
    const double hitRatio = static_cast<double>(c.Hit) / static_cast<double>(total);
    if (hitRatio < h.CacheHitRatioWarning) {
      out.push_back(alert("info", "cache_hit_ratio_low", "Cache hit ratio is below the configured target",
                          "nginx.cache", one("hitRatio", json::Value::Number(hitRatio))));
    }
  }
  // Both limit rules share one threshold, each compared with >=.
  if (live.Limits.LimitReqRejected >= h.LimitRejectedWarning) {
    out.push_back(alert("warning", "limit_req_rejections", "limit_req rejections were detected", "nginx.limits",
                        one("rejected", json::Value::Int(live.Limits.LimitReqRejected))));
  }
  if (live.Limits.LimitConnRejected >= h.LimitRejectedWarning) {
    out.push_back(alert("warning", "limit_conn_rejections", "limit_conn rejections were detected", "nginx.limits",
                        one("rejected", json::Value::Int(live.Limits.LimitConnRejected))));
  }
}

void wafRules(const config::WAFConfig& cfg, const waf::Status& waf, std::vector<model::Alert>& out) {
  if (!waf.available) {
    // Only the exact strings "true" and "enabled" make a missing WAF a warning; any other value,
    // "True" included, makes it info. The return skips every other WAF rule, so a missing WAF
    // yields this one alert.
    const bool wanted = cfg.Enabled == "true" || cfg.Enabled == "enabled";
    out.push_back(alert(wanted ? "warning" : "info", "waf_not_installed",
                        "WAF/ModSecurity layer is not installed or not detectable", "waf"));
    return;
  }
  // Exact, case-sensitive match, so "detectiononly" raises nothing.
  if (waf.mode == "DetectionOnly") {
    out.push_back(alert("info", "waf_detection_only", "WAF is running in DetectionOnly mode", "waf"));
  }
  // rules is optional; while it is absent, this check, the contexts check and the CRS-inclusion
  // check cannot fire.
  if (waf.rules && waf.rules->modsecurityOn.empty()) {
    out.push_back(alert("warning", "waf_modsecurity_off",
                        "ModSecurity is switched on in no http, server or location context of the running "
                        "nginx configuration",
                        "waf"));
  }
  if (waf.rules && !waf.rules->modeContexts.empty()) {
    // One entry per context the rules status lists, each with its context path and mode, next to
    // the reported mode.
    json::Array contexts;
    for (const auto& c : waf.rules->modeContexts) {
      json::Object o;
      o.set("context", json::Value(c.context));
      o.set("mode", json::Value(c.mode));
      contexts.push_back(json::Value(std::move(o)));
    }
    json::Object d;
    d.set("mode", json::Value(waf.mode));
    d.set("contexts", json::Value(std::move(contexts)));
    out.push_back(alert("warning", "waf_mode_contexts_differ",
                        "Some nginx contexts run another WAF engine mode than the one reported", "waf", std::move(d)));
  }
  if (waf.ModePending()) {
    json::Object d;
    d.set("mode", json::Value(waf.mode));
    if (waf.overlayModifiedAt) d.set("overlayModifiedAt", json::Value(json::FormatTime(*waf.overlayModifiedAt)));
    if (waf.workersStartedAt) d.set("workersStartedAt", json::Value(json::FormatTime(*waf.workersStartedAt)));
    // Stays true unless some file lies outside the overlay directory, including when pendingFiles
    // is empty, so an empty list gets the overlay wording.
    bool overlaysOnly = true;
    json::Array files;
    for (const auto& f : waf.pendingFiles) {
      files.push_back(json::Value(f));
      // The added slash keeps a sibling directory whose name merely starts with the overlay
      // directory's name from counting as an overlay.
      if (f.rfind(std::string(waf::kOverlayDir) + "/", 0) != 0) overlaysOnly = false;
    }
    // An empty list is left out of the details instead of being written as an empty array.
    if (!waf.pendingFiles.empty()) d.set("files", json::Value(std::move(files)));
    out.push_back(alert("warning", "waf_mode_pending",
                        overlaysOnly ? "WAF engine mode overlay is newer than the running nginx workers; nginx has "
                                       "not been reloaded since it was written"
                                     : "Files nginx reads for ModSecurity changed after the running nginx workers "
                                       "started; nginx has not been reloaded since",
                        "waf", std::move(d)));
  }
  // Both branches need configured to be false. The not-included warning applies only when the
  // whole canonical layout exists and the rules status is present and says the CRS is not
  // included. Any other unconfigured CRS gets the layout alert with its four path and existence
  // fields.
  const bool layoutComplete = waf.crs.available && waf.crs.setupExists && waf.crs.rulesIncludeExists;
  if (!waf.crs.configured && layoutComplete && waf.rules && !waf.rules->crsIncluded) {
    out.push_back(alert("warning", "waf_crs_not_included",
                        "OWASP CRS is installed but no rules file the running nginx loads includes it", "waf.crs",
                        one("rulesPath", json::Value(waf.crs.rulesPath))));
  } else if (!waf.crs.configured) {
    json::Object d;
    d.set("setup", json::Value(waf.crs.setup));
    d.set("setupExists", json::Value(waf.crs.setupExists));
    d.set("rulesInclude", json::Value(waf.crs.rulesInclude));
    d.set("rulesIncludeExists", json::Value(waf.crs.rulesIncludeExists));
    out.push_back(alert("warning", "waf_crs_layout_incomplete", "OWASP CRS canonical include layout is incomplete",
                        "waf.crs", std::move(d)));
  }
  // The details carry the configured path even though it does not exist.
  if (!waf.audit.exists) {
    out.push_back(alert("warning", "waf_audit_log_missing", "WAF audit log path does not exist", "waf",
                        one("path", json::Value(waf.audit.path))));
  }
}

void geoRules(const config::GeoIPConfig& cfg, const geoip::Status& geo, std::vector<model::Alert>& out) {
  if (!geo.available) {
    // Strict raises a missing database from info to critical.
    out.push_back(alert(cfg.Strict ? "critical" : "info", "geoip_database_missing",
                        "GeoIP database is not available; fallback values are active", "geoip"));
  }
  // Enabled but not active means fallback values are in use; the source field says which fallback.
  if (geo.enabled && !geo.active) {
    out.push_back(alert("info", "geoip_fallback_active", "GeoIP fallback is active", "geoip",
                        one("source", json::Value(geo.source))));
  }
  // The operator has a usable database that the agent is told to ignore.
  if (!geo.enabled && geo.available) {
    out.push_back(alert("warning", "geoip_config_inactive", "GeoIP databases exist but GeoIP is inactive", "geoip"));
  }
}

}  // namespace

std::vector<model::Alert> Generate(const config::Config& cfg, const snapshot::Snapshot& s) {
  std::vector<model::Alert> out;
  const nginx::Live& live = s.Live;
  // liveOn follows whether the telemetry collector is switched on, not whether it answered.
  const bool liveOn = s.configured(snapshot::kNginxAPI);
  if (!liveOn) {
    // With telemetry off, an absent stub_status record means no nginx source at all.
    if (!s.StubStatus) {
      out.push_back(alert("warning", "nginx_source_missing",
                          "No NGINX source is configured: nginx.statusUrl is off and nginx.stubStatusUrl is empty",
                          "nginx"));
    }
  } else if (!live.Available) {
    out.push_back(alert("critical", "nginx_api_down", "NGINX GateWarden JSON API is unreachable", "nginx"));
  } else {
    nginxRules(cfg.Health, live, out);
    // Tree and scrape are checked only while telemetry reads fine and only when their own
    // collectors are on. With telemetry down, nginx_api_down is the only alert from this chain.
    if (!s.StatusTree.Available && s.configured(snapshot::kNginxStatusTree)) {
      out.push_back(alert("warning", "status_tree_unavailable",
                          "NGINX status-tree adapter is unavailable while JSON telemetry is available",
                          "nginx.status_tree"));
    }
    if (!s.Prometheus.Available && s.configured(snapshot::kNginxPrometheus)) {
      out.push_back(alert("warning", "prometheus_unavailable",
                          "Native NGINX Prometheus endpoint is unavailable while JSON telemetry is available",
                          "nginx.prometheus"));
    }
  }
  // The page is the edge's only view of nginx when the telemetry document is
  // switched off: losing it is then as grave as losing that document.
  if (s.StubStatus && !s.StubStatus->Available) {
    // Not reached when no page is configured. With telemetry on, the page is a second view, so
    // losing it is only a warning.
    out.push_back(alert(liveOn ? "warning" : "critical", "nginx_stub_status_down",
                        "NGINX stub_status page is unreachable or unreadable", "nginx.stub_status",
                        one("url", json::Value(s.StubStatus->SourceURL))));
  }
  // WAF and GeoIP rules run whichever nginx branch was taken.
  wafRules(cfg.WAF, s.WAF, out);
  geoRules(cfg.GeoIP, s.GeoIP, out);
  return out;
}

}  // namespace gatewarden::alerts
