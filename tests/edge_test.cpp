// The agent beside a real edge: Debian's nginx with the ModSecurity connector
// and the OWASP Core Rule Set, set up on loopback in a scratch directory by
// scripts/edge.sh (JSON access log, JSON audit log, overlay directory, a
// telemetry service fed by nginx's stub_status), the real mmdblookup with the
// GeoLite2 test databases, and the agent configured by agent.debian.yaml.
// Real requests go to the edge; the tests check what the agent reports.
//
// The engine switch runs the fixed program /usr/sbin/nginx and writes under
// /var/lib, so the agent runs in a private mount namespace where those paths
// are this edge's (scripts/edge.sh isolate): nothing of the host changes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/real_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kRepo = GW_SOURCE_DIR;
const std::string kCrsRules = "/usr/share/modsecurity-crs/rules";
const std::string kApi = "/gatewarden/api/v1";

std::string shell(const std::string& cmd) { return RunShell(cmd).out; }

int64_t num(const Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }


// The upstream release of the installed CRS package, e.g. 3.3.4.
std::string packagedCrsVersion() {
  std::string v = shell("dpkg-query -W -f='${Version}' modsecurity-crs 2>/dev/null");
  if (auto colon = v.find(':'); colon != std::string::npos) v = v.substr(colon + 1);
  return v.substr(0, v.find_first_of("-+~"));
}

size_t packagedCrsRuleFiles() {
  size_t n = 0;
  if (DIR* d = ::opendir(kCrsRules.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

size_t lineCount(const std::string& path) {
  std::string s = ReadFile(path);
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The console built with the agent under test (next to its binary).
std::string builtUiDir() {
  const std::string bin = GW_AGENT_BIN;
  return bin.substr(0, bin.rfind('/')) + "/ui";
}

// ---------------------------------------------------------------- traffic

// ---------------------------------------------------------------- the demo's console

// The value of the last "  key: value" line of a YAML text (later lines win).
std::string lastYamlValue(const std::string& yaml, const std::string& key) {
  std::string value;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  " + key + ": ", 0) == 0) value = line.substr(key.size() + 4);
  return value;
}

// The configuration the edge writes for the demo serves the built console,
// never the console's sources: the page loads its script as JavaScript and
// no file of the source tree is served. Where the build has no console, the
// UI address says so.
void expectBuiltConsole(RealEdge& edge) {
  EXPECT_EQ(lastYamlValue(ReadFile(edge.env("AGENT_YAML")), "staticDir"), builtUiDir());
  Agent& agent = edge.agent();
  for (const std::string source : {"package.json", "src/main.tsx"}) {
    const std::string text = ReadFile(kRepo + "/ui/" + source);
    ASSERT_FALSE(text.empty()) << source;
    EXPECT_NE(agent.Get("/gatewarden/ui/" + source).body, text) << source << " of the sources is served";
  }
  if (!PathExists(builtUiDir() + "/index.html")) {
    HttpResponse none = agent.Get("/gatewarden/ui/");
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("UI files are not installed"), std::string::npos) << none.body;
    std::printf("note: no web UI in %s (%s): only its absence was checked\n", builtUiDir().c_str(), GW_UI_ABSENT);
    return;
  }
  HttpResponse page = agent.Get("/gatewarden/ui/");
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  const auto tag = html.find("<script type=\"module\"");
  ASSERT_NE(tag, std::string::npos) << html;
  const auto src = html.find("src=\"", tag) + 5;
  std::string script = html.substr(src, html.find('"', src) - src);
  if (script.rfind("./", 0) == 0) script.erase(0, 2);
  EXPECT_EQ(script.find(".tsx"), std::string::npos) << script;
  HttpResponse js = agent.Get("/gatewarden/ui/" + script);
  EXPECT_EQ(js.status, 200) << script;
  EXPECT_NE(js.header("Content-Type").find("javascript"), std::string::npos) << js.header("Content-Type");
}

TEST(RealEdge, TrafficInBlockingModeAndWhatTheAgentReports) {
  REQUIRE_EDGE(false);
  RealEdge edge("On", EdgeNamespacesWork());
  ASSERT_TRUE(edge.started());
  ASSERT_FALSE(edge.env("GEOIP_DIR").empty()) << "the GeoLite2 test databases (tests/fixtures/geoip) are needed";
  expectBuiltConsole(edge);

  // Ordinary traffic: the cache misses then hits, a 404 of the edge (not
  // audited), a 502 of a dead upstream (audited), a proxied client.
  struct Plain {
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Plain> plain = {{"/", {}, 200},
                                    {"/static/app.js", {}, 200},
                                    {"/static/app.js", {}, 200},
                                    {"/api/items?page=2", {{"Referer", "http://edge.gatewarden.test/"}}, 200},
                                    {"/missing/page", {}, 404},
                                    {"/broken/upstream", {}, 502},
                                    {"/api/items?page=3", {{"X-Forwarded-For", "81.2.69.142"}}, 200}};
  for (const auto& p : plain) EXPECT_EQ(edge.Send(p.target, p.headers), p.status) << p.target;
  for (const auto& a : EdgeAttacks()) EXPECT_EQ(edge.Send(a.target, a.headers, a.body), 403) << a.name;
  const int64_t requests = edge.sent();                         // 14
  const int64_t audited = static_cast<int64_t>(EdgeAttacks().size()) + 1;  // the attacks and the 502
  ASSERT_EQ(lineCount(edge.env("ACCESS_LOG")), static_cast<size_t>(requests));
  ASSERT_EQ(lineCount(edge.env("AUDIT_LOG")), static_cast<size_t>(audited));
  Agent& agent = edge.agent();

  // The access log: every request, their classes, the proxied clients.
  Value access = ParseDoc(agent.Get(kApi + "/nginx/logs/summary?recent=1"));
  EXPECT_EQ(num(access.get("eventsAnalyzed")), requests);
  EXPECT_EQ(num(access.get("statusClasses").get("2xx")), 5);
  EXPECT_EQ(num(access.get("statusClasses").get("4xx")), 8);
  EXPECT_EQ(num(access.get("statusClasses").get("5xx")), 1);
  EXPECT_EQ(num(access.get("upstreamErrors")), 1);
  EXPECT_EQ(num(access.get("cacheStatuses").get("MISS")), 1);
  EXPECT_EQ(num(access.get("cacheStatuses").get("HIT")), 1);
  EXPECT_EQ(num(access.get("countries").get("US")), 1);  // 216.160.83.56, by X-Forwarded-For
  EXPECT_EQ(num(access.get("countries").get("GB")), 1);  // 81.2.69.142
  EXPECT_EQ(num(access.get("methods").get("POST")), 1);

  // The audit log: the attacks blocked, with their rules and categories; the
  // client behind a private proxy hop is the public address it forwarded.
  Value audit = ParseDoc(agent.Get(kApi + "/waf/audit/summary"));
  EXPECT_EQ(num(audit.get("eventsAnalyzed")), audited);
  EXPECT_EQ(num(audit.get("blocked")), audited);
  EXPECT_EQ(num(audit.get("detected")), 0);
  EXPECT_EQ(audit.find("blockingNotEffective"), nullptr);
  EXPECT_FALSE(audit.get("crsSetupWarning").as_bool());
  // 949110: the CRS's inbound anomaly score blocks every attack.
  EXPECT_EQ(num(audit.get("ruleIds").get("949110")), static_cast<int64_t>(EdgeAttacks().size()));
  for (const char* rule : {"942100", "941100", "930100", "913100"})
    EXPECT_GE(num(audit.get("ruleIds").get(rule)), 1) << rule;
  for (const char* category : {"SQLi", "XSS", "LFI", "scanner"})
    EXPECT_GE(num(audit.get("attackTypes").get(category)), 1) << category;
  EXPECT_EQ(num(audit.get("countries").get("SE")), 1);  // 89.160.20.112 behind 10.0.0.7
  EXPECT_EQ(num(audit.get("countries").get("US")), 1);
  EXPECT_EQ(num(audit.get("asn").get("29518 Bredband2 AB")), 1);
  std::set<std::string> clients;
  for (const auto& t : audit.get("topClientIps").as_array()) clients.insert(t.get("key").as_string());
  EXPECT_EQ(clients, (std::set<std::string>{"127.0.0.1", "89.160.20.112", "216.160.83.56"}));

  Value proxied = ParseDoc(agent.Get(kApi + "/waf/audit/recent?ip=89.160.20.112"));
  ASSERT_EQ(num(proxied.get("count")), 1) << proxied.get("count").number_text();
  const Value& ev = proxied.get("events").as_array()[0];
  EXPECT_EQ(ev.get("action").as_string(), "blocked_or_interrupted");
  EXPECT_EQ(num(ev.get("status")), 403);
  EXPECT_EQ(ev.get("geoip").get("country_code").as_string(), "SE");
  EXPECT_EQ(ev.get("categories").as_array()[0].as_string(), "SQLi");

  // The WAF and its CRS as installed, and the verdict on blocking.
  const std::string crsVersion = packagedCrsVersion();
  const int64_t crsRules = static_cast<int64_t>(packagedCrsRuleFiles());
  ASSERT_FALSE(crsVersion.empty());
  Value waf = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_TRUE(waf.get("enabled").as_bool());
  EXPECT_EQ(waf.get("mode").as_string(), "On");
  EXPECT_TRUE(waf.get("module").get("loaded").as_bool()) << "nginx -T of the edge names the module";
  EXPECT_TRUE(waf.get("crs").get("configured").as_bool());
  EXPECT_EQ(waf.get("crs").get("version").as_string(), crsVersion);
  EXPECT_EQ(num(waf.get("crs").get("rulesCount")), crsRules);
  EXPECT_EQ(waf.get("audit").get("format").as_string(), "JSON");
  EXPECT_TRUE(waf.get("audit").get("exists").as_bool());
  EXPECT_EQ(waf.find("errors"), nullptr);
  Value dash = ParseDoc(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Blocking effective");
  EXPECT_TRUE(dash.get("blockingReady").as_bool());
  EXPECT_EQ(num(dash.get("window").get("blocked")), audited);

  // The whole picture agrees with the traffic and with itself.
  Value ov = ParseDoc(agent.Get(kApi + "/overview"));
  const Value& nginx = ov.get("nginx");
  ASSERT_TRUE(nginx.get("available").as_bool());
  EXPECT_EQ(nginx.get("nginxVersion").as_string(), shell("/usr/sbin/nginx -v 2>&1 | sed 's|.*nginx/||; s| .*||' | tr -d '\\n'"));
  const Value& responses = nginx.get("responses");
  EXPECT_EQ(num(responses.get("2xx")), 5);
  EXPECT_EQ(num(responses.get("4xx")), 8);
  EXPECT_EQ(num(responses.get("5xx")), 1);
  // stub_status counts every request nginx served: the edge's, the hops to
  // the application behind it and the telemetry service's own reads.
  const int64_t total = num(nginx.get("requestsTotal"));
  EXPECT_GT(total, requests);
  EXPECT_EQ(num(ov.get("upstreams").get("fails")), 1);
  EXPECT_EQ(num(ov.get("cache").get("hit")), 1);
  EXPECT_EQ(num(ov.get("cache").get("miss")), 1);
  EXPECT_EQ(ov.get("waf").get("mode").as_string(), "On");
  EXPECT_EQ(ov.get("waf").get("crsVersion").as_string(), crsVersion);
  EXPECT_EQ(num(ov.get("waf").get("crsRulesCount")), crsRules);
  EXPECT_TRUE(ov.get("geoip").get("active").as_bool());
  EXPECT_EQ(num(ov.get("logAnalytics").get("nginxAccess").get("eventsAnalyzed")), requests);
  EXPECT_EQ(num(ov.get("logAnalytics").get("wafAudit").get("eventsAnalyzed")), audited);
  EXPECT_TRUE(ov.get("externalCompatibility").get("statusTreeAdapter").as_bool());
  // Alerts: the dead upstream's failure, and the 5xx share only if this one
  // 502 reaches the warning threshold of the requests nginx counted.
  std::vector<std::string> want = {"upstream_fails_detected"};
  if (1.0 / static_cast<double>(total) >= 0.05) want.insert(want.begin(), "nginx_5xx_high");
  EXPECT_EQ(AlertCodes(ov.get("alerts")), want);
  ASSERT_NE(FindAlert(ov.get("alerts"), "upstream_fails_detected"), nullptr);
  EXPECT_EQ(num(FindAlert(ov.get("alerts"), "upstream_fails_detected")->get("details").get("fails")), 1);
  EXPECT_EQ(ov.get("agent").get("status").as_string(), "warning");

  Value alerts = ParseDoc(agent.Get(kApi + "/alerts"));
  EXPECT_EQ(AlertCodes(alerts.get("alerts")), want);
  EXPECT_EQ(alerts.get("status").as_string(), "warning");
  Value health = ParseDoc(agent.Get(kApi + "/health"));
  for (const auto& c : health.get("checks").as_array())
    EXPECT_EQ(c.get("status").as_string(), "ok") << c.get("name").as_string();

  // /metrics says the same, in text Prometheus reads.
  HttpResponse m = agent.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  for (const std::string& line :
       {std::string("gatewarden_agent_nginx_api_up 1\n"), std::string("gatewarden_waf_mode{mode=\"On\"} 1\n"),
        std::string("gatewarden_nginx_responses_total{status_class=\"5xx\"} 1\n"),
        "gatewarden_waf_crs_rules_count " + std::to_string(crsRules) + "\n",
        "gatewarden_waf_audit_events_analyzed " + std::to_string(audited) + "\n",
        "gatewarden_nginx_access_log_events_analyzed " + std::to_string(requests) + "\n",
        "gatewarden_waf_audit_rule_hits_total{rule_id=\"949110\"} " + std::to_string(EdgeAttacks().size()) + "\n",
        std::string("gatewarden_waf_audit_country_total{country=\"SE\"} 1\n"),
        std::string("gatewarden_nginx_cache_responses_total{zone=\"static\",status=\"hit\"} 1\n"),
        std::string("gatewarden_overview_health_status{status=\"warning\"} 1\n"),
        std::string("gatewarden_geoip_active 1\n")})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
  EXPECT_NE(m.body.find("gatewarden_nginx_upstream_fails_total{upstream=\"broken\",peer=\"127.0.0.1:"),
            std::string::npos);
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    TempDir t;
    t.Write("metrics.txt", m.body);
    std::string out = shell("promtool check metrics < " + t.path() + "/metrics.txt 2>&1");
    EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------- Debian configuration

// agent.debian.yaml as shipped, against the packages installed here: the CRS
// is found where Debian puts it, with its release. (Whether nginx loads it,
// and so whether it counts as configured, is EdgeTruth's.)
TEST(RealEdge, DebianConfigurationFindsThePackagedCoreRuleSet) {
  REQUIRE_EDGE(false);
  if (!PathExists("/etc/nginx/modsecurity_includes.conf") || !PathExists("/etc/nginx/modsecurity.conf"))
    GTEST_SKIP() << "libnginx-mod-http-modsecurity's configuration files are not installed";
  AgentOptions ao;
  ao.configYaml = ReadFile(kRepo + "/agent.debian.yaml");
  ASSERT_FALSE(ao.configYaml.empty());
  Agent agent(ao);
  Value sum = ParseDoc(agent.Get(kApi + "/waf/summary"));
  EXPECT_TRUE(sum.get("available").as_bool());
  EXPECT_TRUE(sum.get("crsAvailable").as_bool());
  EXPECT_EQ(sum.get("crsVersion").as_string(), packagedCrsVersion());
  EXPECT_EQ(num(sum.get("rulesCount")), static_cast<int64_t>(packagedCrsRuleFiles()));
  // The mode is whatever this host's /etc/nginx/modsecurity.conf says.
  EXPECT_NE(sum.get("mode").as_string(), "unknown");
  Value mode = ParseDoc(agent.Get(kApi + "/waf/mode"));
  EXPECT_FALSE(mode.get("writable").as_bool()) << "the shipped file keeps the switch off";
}

// The real nginx's stub_status page as an agent's only view of nginx: the
// page parses, its counters follow the traffic, and no nginx alert is raised.
TEST(RealEdge, StubStatusIsTheOnlyViewOfNginx) {
  REQUIRE_EDGE(false);
  RealEdge edge("DetectionOnly", false);
  ASSERT_TRUE(edge.started());
  AgentOptions ao;
  ao.configYaml = ReadFile(edge.dir() + "/agent.yaml") + "\nnginx:\n  stubStatusUrl: http://127.0.0.1:" +
                  edge.env("STUB_PORT") + "/stub_status\n  statusUrl: off\n  statusTreeUrl: off\n  metricsUrl: off\n"
                  "prometheus:\n  extended: true\n";
  ao.pathPrefix = edge.dir() + "/bin";
  Agent agent(ao);
  Value before = ParseDoc(agent.Get(kApi + "/nginx/stub-status"));
  ASSERT_TRUE(before.get("available").as_bool()) << before.get("errors").as_array().at(0).get("message").as_string();
  for (int i = 0; i < 5; ++i) EXPECT_GT(edge.Send("/"), 0);
  Value after = ParseDoc(agent.Get(kApi + "/nginx/stub-status"));
  ASSERT_TRUE(after.get("available").as_bool());
  // The page counts its own requests too: at least the five sent between.
  EXPECT_GE(num(after.get("requests")) - num(before.get("requests")), 5);
  EXPECT_GE(num(after.get("accepted")), num(after.get("handled")));
  EXPECT_GE(num(after.get("active")), 1);  // the page's own connection

  Value o = ParseDoc(agent.Get(kApi + "/overview"));
  EXPECT_TRUE(o.get("nginxStubStatus").get("available").as_bool());
  EXPECT_FALSE(o.get("nginx").get("configured").as_bool());
  if (o.get("alerts").is_array()) {
    for (const auto& a : o.get("alerts").as_array())
      EXPECT_NE(a.get("source").as_string().rfind("nginx", 0), 0u) << a.get("code").as_string();
  }
  HttpResponse m = agent.Get("/metrics");
  EXPECT_NE(m.body.find("gatewarden_nginx_http_requests_total "), std::string::npos);
  EXPECT_NE(m.body.find("gatewarden_collector_success{collector=\"nginx_stub_status\"} 1\n"), std::string::npos);
}

}  // namespace
