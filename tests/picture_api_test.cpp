// The whole-picture routes of the built agent over real HTTP: overview,
// health, alerts and /metrics, against a loopback server playing nginx's three
// endpoints, real WAF files (the packaged Core Rule Set) with a fake nginx for
// the configuration dump, MaxMind's test databases through the real
// mmdblookup, and the log fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/conn.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::testsupport {
namespace {

using namespace std::chrono_literals;

// Every JSON route is reached under this prefix; /metrics and the health probe are not, and the
// metrics test checks that /metrics under the prefix answers 404.
const std::string kApi = "/gatewarden/api/v1";
// Built from the compile-time GW_SOURCE_DIR, so fixtures are read from the source tree whatever
// directory the test runs in.
const std::string kSrc = std::string(GW_SOURCE_DIR) + "/tests/fixtures";
// The agent's own /metrics must carry the charset parameter, unlike the raw text the fake nginx
// serves with the shorter type.
const std::string kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The empty-body check records a missing or unreadable fixture without stopping the test, which
// then runs against an empty answer.
CannedAnswer answer(const std::string& fixture, const std::string& type) {
  std::string body = ReadFile(kSrc + "/nginx/" + fixture);
  EXPECT_FALSE(body.empty()) << fixture;
  return CannedAnswer{.status = 200, .headers = {{"Content-Type", type}}, .body = body};
}

// Checks the two headers every JSON route must send, then parses in Literal mode so numbers keep
// their text and number_text comparisons see exactly what the agent wrote. On a parse error the
// failure is recorded and whatever value the parser gave is still returned.
json::Value parse(const HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << r.raw;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.body;
  return p.value;
}

// Recovers member order by scanning for a newline, exactly indent blanks and a quote; this relies
// on the writer putting each key on its own line with two blanks per level. With indent 2, "\n
// \"schema\"" yields schema, while "\n    \"x\"" is skipped because a blank, not a quote, follows
// the first two blanks.
std::vector<std::string> keysInOrder(const std::string& text, int indent) {
  std::vector<std::string> keys;
  const std::string lead = "\n" + std::string(static_cast<size_t>(indent), ' ') + "\"";
  // Restarting one past the last match keeps the same key from being found twice.
  for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    size_t start = at + lead.size();
    keys.push_back(text.substr(start, text.find('"', start) - start));
  }
  return keys;
}

// Flattens alerts into "severity code" strings so order and content are compared in one vector
// equality.
std::vector<std::string> codes(const json::Value& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts.as_array()) out.push_back(a.get("severity").as_string() + " " + a.get("code").as_string());
  return out;
}

// The edge: every source there unless a test removes it.
struct Edge {
  // Holds the fake nginx program, its state dump and the WAF files; the agent finds them through
  // the options below.
  TempDir dir;
  FakeHttpServer nginx;
  // Appended after the logs section as raw text, so its indentation decides where it lands; the
  // tier test uses four blanks.
  std::string extraYaml;  // appended to the audit log's section
  // Lands in the geoip section because the geoip block is written just before it, before the logs
  // section.
  std::string geoYaml;    // appended to the geoip section
  // The default leaves time for loopback fixtures; a test that needs the fetch limit to run out
  // sooner sets a shorter one.
  std::string nginxTimeout = "2s";

  Edge() {
    // The same three endpoints and fixtures as the nginx route tests, so overview values can be
    // checked against /nginx/live.
    nginx.Set("/gatewarden/nginx/api/v1/status", answer("telemetry.json", "application/json"));
    nginx.Set("/status/", answer("status_tree.json", "application/json"));
    nginx.Set("/gatewarden/nginx/metrics", answer("metrics.prom", "text/plain; version=0.0.4"));
    // The configuration dump loads the ModSecurity module and turns it on; modsecurity.conf in
    // DetectionOnly is what gives the fixture edge its info waf_detection_only alert.
    dir.Write("state/dump", "load_module modules/ngx_http_modsecurity_module.so;\nmodsecurity on;\n");
    // Mode 0755 lets the agent run it as the nginx program found first on the PATH.
    dir.Write("bin/nginx", ReadFile(kSrc + "/waf/fake-nginx.sh"), 0755);
    dir.Write("waf/modsecurity.conf", "SecRuleEngine DetectionOnly\nSecAuditLogFormat JSON\n");
    dir.Write("waf/ngx_http_modsecurity_module.so", "");
  }

  // The telemetry document of an edge with nothing to report.
  void quietTelemetry() {
    // With a schema but no upstreams, the critical upstream_down alert from the full fixture does
    // not arise.
    nginx.Set("/gatewarden/nginx/api/v1/status",
              CannedAnswer{.status = 200,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"schema":"quorix.gatewarden.nginx.telemetry.v1","connections":{}})"});
  }

  // Sections are concatenated in a fixed order because geoYaml and extraYaml are raw text that
  // continue whichever section precedes them.
  std::string yaml(bool geo = true) const {
    return "nginx:\n  statusUrl: " + nginx.url("/gatewarden/nginx/api/v1/status") +
           "\n  statusTreeUrl: " + nginx.url("/status/") + "\n  metricsUrl: " + nginx.url("/gatewarden/nginx/metrics") +
           "\n  timeout: " + nginxTimeout +
           "\n" + WafTestYaml(dir.path(), kSrc + "/logs/audit.log") + GeoipDatabasesYaml(geo) + geoYaml +
           LogsYaml(kSrc + "/logs/access.jsonl", kSrc + "/logs/audit.log") + extraYaml;
  }

  AgentOptions options(bool geo = true) const {
    AgentOptions o;
    o.configYaml = yaml(geo);
    // The fake nginx script is pointed at the state directory holding the dump written in the
    // constructor.
    o.env = {{"FAKE_NGINX_STATE", dir.path() + "/state"}};
    o.pathPrefix = dir.path() + "/bin";
    return o;
  }
};

// Nothing there at all: no nginx, no WAF, no databases, no logs. The nginx
// program on the PATH fails (dir holds it).
AgentOptions nothing(const TempDir& dir) {
  // Every nginx URL points at a loopback port the tests expect to refuse, and every file path lies
  // under /nonexistent.
  AgentOptions o;
  o.configYaml =
      "nginx:\n  statusUrl: http://127.0.0.1:9/s\n  statusTreeUrl: http://127.0.0.1:9/t\n"
      "  metricsUrl: http://127.0.0.1:9/m\n"
      "waf:\n  configPath: /nonexistent/modsecurity.conf\n  modulePath: /nonexistent/m.so\n"
      "  auditLogPath: /nonexistent/audit.log\n  crsRulesPath: /nonexistent/rules\n"
      "  crsSetupPath: /nonexistent/crs-setup.conf\n  crsRulesInclude: /nonexistent/crs.load\n"
      "  crsSetupExample: /nonexistent/x.example\n"
      "geoip:\n  countryDb: /nonexistent/C.mmdb\n  cityDb: /nonexistent/Ci.mmdb\n  asnDb: /nonexistent/A.mmdb\n"
      "logs:\n  accessLogAnalytics:\n    path: /nonexistent/access.jsonl\n"
      "  wafAuditLogAnalytics:\n    path: /nonexistent/audit.log\n";
  o.pathPrefix = dir.path() + "/bin";
  // Replaces any fake with a script that exits 1 with an emerg message, so the configuration dump
  // fails too.
  dir.Write("bin/nginx", "#!/bin/sh\necho 'nginx: [emerg] no configuration' >&2\nexit 1\n", 0755);
  return o;
}

TEST(OverviewRoute, EverySourcePresent) {
  Edge edge;
  Agent a(edge.options());
  HttpResponse r = a.Get(kApi + "/overview");
  ASSERT_EQ(r.status, 200) << r.raw;
  json::Value o = parse(r);
  // The overview keeps a declared member order, not sorted keys, so the exact top-level sequence
  // is part of the contract.
  EXPECT_EQ(keysInOrder(r.body, 2),
            (std::vector<std::string>{"schema", "product", "agent", "nginx", "waf", "geoip", "upstreams", "cache",
                                      "limits", "logAnalytics", "alerts", "externalCompatibility"}));
  EXPECT_EQ(o.get("schema").as_string(), "quorix.gatewarden.overview.v1");
  const json::Value& p = o.get("product");
  EXPECT_EQ(p.get("name").as_string(), "Quorix GateWarden");
  EXPECT_EQ(p.get("version").as_string(), "0.9.6");
  EXPECT_EQ(p.get("edition").as_string(), "community");
  EXPECT_EQ(p.get("mode").as_string(), "nginx");
  EXPECT_EQ(p.get("stream").as_string(), "Quorix.Container");
  EXPECT_TRUE(o.get("agent").get("startedAt").is_string());
  // Only a lower bound is checked because the uptime depends on when the request lands.
  EXPECT_GE(std::stoll(o.get("agent").get("uptimeSeconds").number_text()), 0);

  // The condensed values are those of the dedicated routes.
  json::Value live = parse(a.Get(kApi + "/nginx/live"));
  const json::Value& n = o.get("nginx");
  EXPECT_TRUE(n.get("available").as_bool());
  EXPECT_EQ(n.get("schema"), live.get("schema"));
  EXPECT_EQ(n.get("nginxVersion").as_string(), "1.25.3");
  EXPECT_EQ(n.get("moduleVersion"), live.get("module").get("version"));
  for (const char* k : {"requestsTotal", "activeRequests", "responses", "bytesIn", "bytesOut"})
    EXPECT_EQ(n.get(k), live.get("connections").get(k)) << k;
  EXPECT_FALSE(n.find("errors"));
  const json::Value& up = live.get("upstreamsSummary");
  const json::Value& cache = live.get("cacheSummary");
  // The overview uses lower-case keys where the live summary uses capitalised ones, e.g. peers
  // against Peers.
  std::vector<std::pair<std::string, json::Value>> counters = {
      {"groups", up.get("Groups")},   {"peers", up.get("Peers")},       {"down", up.get("Down")},
      {"degraded", up.get("Degraded")}, {"busy", up.get("Busy")},     {"fails", up.get("Fails")}};
  for (const auto& [k, v] : counters) EXPECT_EQ(o.get("upstreams").get(k), v) << k;
  EXPECT_EQ(o.get("cache").get("hit"), cache.get("Hit"));
  EXPECT_EQ(o.get("cache").get("dynamic"), cache.get("Dynamic"));
  EXPECT_EQ(o.get("limits").get("limitReqRejected"), live.get("limitsSummary").get("limitReqRejected"));

  json::Value waf = parse(a.Get(kApi + "/waf/status"));
  const json::Value& w = o.get("waf");
  EXPECT_TRUE(w.get("available").as_bool());
  EXPECT_EQ(w.get("mode").as_string(), "DetectionOnly");
  EXPECT_EQ(w.get("crsConfigured"), waf.get("crs").get("configured"));
  EXPECT_EQ(w.get("crsVersion"), waf.get("crs").get("version"));
  EXPECT_EQ(w.get("crsRulesCount"), waf.get("crs").get("rulesCount"));
  EXPECT_GT(std::stoll(w.get("crsRulesCount").number_text()), 0);
  EXPECT_TRUE(w.get("auditAnalyticsEnabled").as_bool());
  EXPECT_EQ(w.get("tier").as_string(), "community-preview");

  const json::Value& g = o.get("geoip");
  EXPECT_TRUE(g.get("available").as_bool());
  EXPECT_TRUE(g.get("active").as_bool());
  EXPECT_EQ(g.get("provider").as_string(), "maxmind");
  EXPECT_EQ(g.get("source").as_string(), "local_mmdb");

  json::Value logs = parse(a.Get(kApi + "/logs/overview"));
  // The overview and /logs/overview name the two logs differently: nginxAccess is nginx there,
  // wafAudit is waf.
  for (const auto& [mine, theirs] : {std::pair{"nginxAccess", "nginx"}, std::pair{"wafAudit", "waf"}}) {
    const json::Value& s = o.get("logAnalytics").get(mine);
    const json::Value& f = logs.get(theirs).get("file");
    EXPECT_TRUE(s.get("exists").as_bool()) << mine;
    for (const char* k : {"enabled", "tier", "path", "exists", "sizeBytes"}) EXPECT_EQ(s.get(k), f.get(k)) << k;
    EXPECT_EQ(s.get("eventsAnalyzed"), logs.get(theirs).get("eventsAnalyzed")) << mine;
    EXPECT_GT(std::stoll(s.get("eventsAnalyzed").number_text()), 0) << mine;
  }

  const json::Value& ec = o.get("externalCompatibility");
  EXPECT_TRUE(ec.get("statusTreeAdapter").as_bool());
  EXPECT_FALSE(ec.get("claimed100Percent").as_bool());
  EXPECT_EQ(ec.get("note").as_string(), "Read-only compatibility-style status tree; not dynamic config API.");

  // The fixture edge has a peer down (critical) and runs in DetectionOnly.
  const std::vector<std::string> got = codes(o.get("alerts"));
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::find(got.begin(), got.end(), "critical upstream_down"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "info waf_detection_only"), got.end());
  // The agent status follows the most severe alert: one critical alert makes the whole picture
  // critical.
  EXPECT_EQ(o.get("agent").get("status").as_string(), "critical");

  // The same picture in the alert list and the health document.
  HttpResponse al = a.Get(kApi + "/alerts");
  json::Value alerts = parse(al);
  // Unlike the overview and health documents, the alert list comes out in ascending key order.
  EXPECT_EQ(keysInOrder(al.body, 2), (std::vector<std::string>{"alerts", "schema", "status"}));
  EXPECT_EQ(alerts.get("schema").as_string(), "quorix.gatewarden.alerts.v1");
  EXPECT_EQ(alerts.get("status").as_string(), "critical");
  EXPECT_EQ(codes(alerts.get("alerts")), got);
  HttpResponse hr = a.Get(kApi + "/health");
  json::Value h = parse(hr);
  EXPECT_EQ(keysInOrder(hr.body, 2), (std::vector<std::string>{"schema", "status", "alerts", "checks"}));
  EXPECT_EQ(h.get("schema").as_string(), "quorix.gatewarden.health.v1");
  EXPECT_EQ(codes(h.get("alerts")), got);
  std::vector<std::string> checks;
  for (const auto& c : h.get("checks").as_array())
    checks.push_back(c.get("name").as_string() + "=" + c.get("status").as_string());
  // Five checks in a fixed order; later tests rely on index 4 being geoip.
  EXPECT_EQ(checks, (std::vector<std::string>{"nginx_api=ok", "nginx_status_tree=ok", "nginx_prometheus=ok",
                                              "waf=ok", "geoip=ok"}));
}

TEST(OverviewRoute, NothingReachable) {
  TempDir dir;
  Agent a(nothing(dir));
  HttpResponse r = a.Get(kApi + "/overview");
  ASSERT_EQ(r.status, 200) << r.raw;
  json::Value o = parse(r);
  EXPECT_EQ(o.get("agent").get("status").as_string(), "critical");
  const json::Value& n = o.get("nginx");
  EXPECT_FALSE(n.get("available").as_bool());
  EXPECT_FALSE(n.find("schema"));
  EXPECT_FALSE(n.find("nginxVersion"));
  ASSERT_EQ(n.get("errors").as_array().size(), 1u);
  EXPECT_EQ(n.get("errors").as_array()[0].get("source").as_string(), "nginx.status");
  for (const char* section : {"upstreams", "cache", "limits"})
    for (const auto& [k, v] : o.get(section).as_object()) EXPECT_EQ(v.number_text(), "0") << section << "." << k;
  const json::Value& w = o.get("waf");
  EXPECT_FALSE(w.get("available").as_bool());
  EXPECT_FALSE(w.find("crsVersion"));
  EXPECT_FALSE(w.find("crsRulesCount"));
  EXPECT_FALSE(o.get("externalCompatibility").get("statusTreeAdapter").as_bool());
  // Exactly these four alerts, critical before info; the failing nginx program and missing files
  // give no further alert here.
  EXPECT_EQ(codes(o.get("alerts")), (std::vector<std::string>{"critical nginx_api_down", "info waf_not_installed",
                                                              "info geoip_database_missing",
                                                              "info geoip_fallback_active"}));

  json::Value h = parse(a.Get(kApi + "/health"));
  EXPECT_EQ(h.get("status").as_string(), "critical");
  const json::Array& checks = h.get("checks").as_array();
  ASSERT_EQ(checks.size(), 5u);
  for (const auto& c : checks) EXPECT_EQ(c.get("status").as_string(), "unknown") << c.get("name").as_string();
  // Only the first three checks, the nginx ones, are required to carry a message.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(checks[i].get("message").as_string().empty()) << i;
  EXPECT_FALSE(checks[4].get("details").get("available").as_bool());
  EXPECT_EQ(checks[4].get("details").get("source").as_string(), "fallback_no_database");

  HttpResponse m = a.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), kMetricsType);
  // /metrics is still served with nothing reachable; the alert series counts 1 critical and 3
  // info, matching the four alerts above.
  for (const char* line : {"gatewarden_agent_nginx_api_up 0\n", "gatewarden_nginx_requests_total 0\n",
                           "gatewarden_agent_alerts_total{severity=\"critical\"} 1\n",
                           "gatewarden_agent_alerts_total{severity=\"info\"} 3\n",
                           "gatewarden_overview_health_status{status=\"critical\"} 1\n",
                           "gatewarden_waf_available 0\n", "gatewarden_geoip_available 0\n"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
}

// Only warnings (telemetry with its tree gone, WAF wanted but with a good
// layout): status warning; the audit tier of the settings reaches the
// overview while the WAF status route keeps its own.
TEST(OverviewRoute, WarningsAndTheConfiguredTier) {
  Edge edge;
  edge.quietTelemetry();
  // Removing the tree endpoint while telemetry answers gives the warning status_tree_unavailable.
  edge.nginx.Remove("/status/");
  // Four blanks put the key inside the audit log's analytics entry, the last section the yaml
  // writes.
  edge.extraYaml = "    tier: gold\n";
  Agent a(edge.options());
  json::Value o = parse(a.Get(kApi + "/overview"));
  EXPECT_EQ(o.get("agent").get("status").as_string(), "warning");
  EXPECT_EQ(codes(o.get("alerts")),
            (std::vector<std::string>{"warning status_tree_unavailable", "info waf_detection_only"}));
  EXPECT_EQ(o.get("waf").get("tier").as_string(), "gold");
  EXPECT_FALSE(o.get("externalCompatibility").get("statusTreeAdapter").as_bool());
  // The WAF status route keeps its own tier; only the overview takes the configured one.
  EXPECT_NE(parse(a.Get(kApi + "/waf/status")).get("audit").get("tier").as_string(), "gold");
}

// A quiet edge: no rule holds, so every document carries a null alert list,
// the status is ok and /metrics has no alert series.
TEST(OverviewRoute, NoAlertsAtAll) {
  Edge edge;
  edge.quietTelemetry();
  // SecRuleEngine On removes the detection-only alert, so with quiet telemetry no rule holds.
  edge.dir.Write("waf/modsecurity.conf", "SecRuleEngine On\nSecAuditLogFormat JSON\n");
  Agent a(edge.options());
  for (const char* route : {"/overview", "/health", "/alerts"}) {
    HttpResponse r = a.Get(kApi + route);
    ASSERT_EQ(r.status, 200) << route;
    json::Value d = parse(r);
    ASSERT_TRUE(d.find("alerts")) << route;
    // With no alerts the list is written as null rather than an empty array, but the key stays.
    EXPECT_TRUE(d.get("alerts").is_null()) << route << "\n" << r.body;
    // The overview carries its status under agent; health and alerts have it at the top.
    const json::Value& status = std::string(route) == "/overview" ? d.get("agent").get("status") : d.get("status");
    EXPECT_EQ(status.as_string(), "ok") << route;
  }
  HttpResponse m = a.Get("/metrics");
  // With no alerts the alert series is left out entirely rather than written as zeros.
  EXPECT_EQ(m.body.find("gatewarden_agent_alerts_total"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("gatewarden_overview_health_status{status=\"ok\"} 1\n"), std::string::npos);
}

// GeoIP turned off while its databases are there.
TEST(AlertsRoute, GeoIPDisabledWithDatabases) {
  Edge edge;
  // The quoted string form is still read as disabled, which yields the geoip_config_inactive
  // warning.
  edge.geoYaml = "  enabled: \"false\"\n";
  Agent a(edge.options());
  json::Value al = parse(a.Get(kApi + "/alerts"));
  const std::vector<std::string> got = codes(al.get("alerts"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "warning geoip_config_inactive");
  json::Value h = parse(a.Get(kApi + "/health"));
  // Index 4 is the geoip check: unknown while disabled, though its databases are present.
  const json::Value& geo = h.get("checks").as_array().at(4);
  EXPECT_EQ(geo.get("status").as_string(), "unknown");
  EXPECT_TRUE(geo.get("details").get("available").as_bool());
}

TEST(MetricsRoute, EverySourcePresent) {
  Edge edge;
  Agent a(edge.options());
  HttpResponse m = a.Get("/metrics");
  ASSERT_EQ(m.status, 200) << m.raw;
  EXPECT_EQ(m.header("Content-Type"), kMetricsType);
  EXPECT_EQ(m.header("X-Content-Type-Options"), "nosniff");
  // Only GET.
  EXPECT_EQ(a.Post("/metrics").status, 405);
  // Not under the base path.
  EXPECT_EQ(a.Get("/gatewarden/metrics").status, 404);

  // Series names in the specified order (repeated series once).
  std::vector<std::string> names;
  std::istringstream in(m.body);
  for (std::string line; std::getline(in, line);) {
    // HELP and TYPE lines are skipped; the name ends at the first brace or blank.
    if (line.rfind("# ", 0) == 0) continue;
    std::string name = line.substr(0, line.find_first_of("{ "));
    // Consecutive lines of one series collapse to a single name, so the labelled alerts_total
    // lines count once.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  const std::vector<std::string> want = {
      "gatewarden_agent_up", "gatewarden_agent_build_info", "gatewarden_agent_nginx_api_up",
      "gatewarden_agent_waf_available", "gatewarden_agent_geoip_available", "gatewarden_agent_alerts_total",
      "gatewarden_overview_health_status", "gatewarden_nginx_requests_total", "gatewarden_nginx_active_requests",
      "gatewarden_nginx_responses_total"};
  ASSERT_GE(names.size(), want.size());
  // Only the leading series are checked for order; the later ones are checked just for presence
  // below.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(want.size())), want);
  // rfind at position 0 tests that the body starts with this block.
  EXPECT_EQ(m.body.rfind("# HELP gatewarden_agent_up GateWarden agent process health.\n"
                         "# TYPE gatewarden_agent_up gauge\ngatewarden_agent_up 1\n",
                         0),
            0u);
  for (const char* line : {"gatewarden_agent_nginx_api_up 1\n", "gatewarden_waf_mode{mode=\"DetectionOnly\"} 1\n",
                           "gatewarden_waf_available 1\n", "gatewarden_geoip_active 1\n",
                           "gatewarden_geoip_database_valid{database=\"asn\"} 1\n",
                           "gatewarden_overview_health_status{status=\"critical\"} 1\n"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line;
  for (const char* series : {"gatewarden_nginx_upstream_requests_total{upstream=",
                             "gatewarden_nginx_cache_responses_total{zone=", "gatewarden_nginx_limit_req_rejected_total",
                             "gatewarden_waf_audit_rule_hits_total{rule_id=",
                             "gatewarden_nginx_access_log_status_total{status_class="})
    EXPECT_NE(m.body.find(series), std::string::npos) << series;

  // A real Prometheus text parser reads it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  TempDir t;
  t.Write("metrics.txt", m.body);
  const std::string cmd = "promtool check metrics < " + t.path() + "/metrics.txt > " + t.path() + "/out.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = ReadFile(t.path() + "/out.txt");
  // Only parse errors fail the test; lint remarks on names are tolerated, which is why rc goes
  // unchecked.
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  (void)rc;  // lint remarks on names also give a non-zero status
}

// A scrape whose client gives up while the telemetry module hangs: the fetch
// is abandoned and none of the later sources is asked.
TEST(MetricsRoute, ClientGoneStopsTheCollection) {
  Edge edge;
  // Shorter than the four-second wait below, so a collection that carried on would have moved to
  // the next source by then.
  edge.nginxTimeout = "3s";
  CannedAnswer hang = answer("telemetry.json", "application/json");
  // Headers held back for 60 s keep the telemetry fetch hanging well past the fetch limit.
  hang.headerDelay = 60s;
  edge.nginx.Set("/gatewarden/nginx/api/v1/status", hang);
  Agent a(edge.options());
  {
    Conn c(a.port());
    ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Polls up to 500 × 10 ms, five seconds, for the agent's fetch to reach the fake server before
    // the client leaves.
    for (int i = 0; i < 500 && edge.nginx.Count("/gatewarden/nginx/api/v1/status") == 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(edge.nginx.Count("/gatewarden/nginx/api/v1/status"), 1);
  }
  // Longer than the fetch's own time limit: a collection that went on
  // would have asked for the status tree by now.
  std::this_thread::sleep_for(4s);
  // Neither later source was asked, so the collection stopped when the client went away rather
  // than after the fetch limit ran out.
  EXPECT_EQ(edge.nginx.Count("/status/"), 0);
  EXPECT_EQ(edge.nginx.Count("/gatewarden/nginx/metrics"), 0);
}

}  // namespace
}  // namespace gatewarden::testsupport
