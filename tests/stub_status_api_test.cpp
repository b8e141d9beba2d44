// An edge with nginx's stub_status page as its only view of nginx (the
// telemetry document, status tree and Prometheus endpoint switched off), and
// the page's own route, through the built agent over real HTTP: a loopback
// server plays the page, real WAF files (the packaged Core Rule Set) with a
// fake nginx for the configuration dump, MaxMind's test databases and the
// log fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/process_memory.hpp"

namespace gatewarden::testsupport {
namespace {

const std::string kApi = "/gatewarden/api/v1";
const std::string kSrc = std::string(GW_SOURCE_DIR) + "/tests/fixtures";

json::Value parse(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.raw;
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.body;
  return p.value;
}

int64_t num(const json::Value& v) { return std::stoll(v.number_text()); }

std::vector<std::string> alertCodes(const json::Value& alerts) {
  std::vector<std::string> out;
  if (alerts.is_null()) return out;
  for (const auto& a : alerts.as_array()) out.push_back(a.get("severity").as_string() + " " + a.get("code").as_string());
  return out;
}

// A healthy stock edge: stub_status, a WAF in blocking mode with the CRS, the
// GeoIP databases and both logs.
struct StockEdge {
  TempDir dir;
  FakeHttpServer nginx;
  std::string nginxYaml;

  StockEdge() {
    nginx.Set("/nginx_status", CannedAnswer{.status = 200,
                                            .headers = {{"Content-Type", "text/plain"}},
                                            .body = ReadFile(kSrc + "/nginx/stub_status.txt")});
    dir.Write("state/dump", "load_module modules/ngx_http_modsecurity_module.so;\nmodsecurity on;\n");
    dir.Write("bin/nginx", ReadFile(kSrc + "/waf/fake-nginx.sh"), 0755);
    dir.Write("waf/modsecurity.conf", "SecRuleEngine On\nSecAuditLogFormat JSON\n");
    dir.Write("waf/ngx_http_modsecurity_module.so", "");
    nginxYaml = "nginx:\n  stubStatusUrl: " + nginx.url("/nginx_status") +
                "\n  statusUrl: off\n  statusTreeUrl: off\n  metricsUrl: \"off\"\n"
                "prometheus:\n  extended: true\n";
  }

  AgentOptions options() const {
    AgentOptions o;
    o.configYaml = nginxYaml + WafTestYaml(dir.path(), kSrc + "/logs/audit.log") + GeoipDatabasesYaml() +
                   LogsYaml(kSrc + "/logs/access.jsonl", kSrc + "/logs/audit.log");
    o.env = {{"FAKE_NGINX_STATE", dir.path() + "/state"}};
    o.pathPrefix = dir.path() + "/bin";
    return o;
  }
};

TEST(StubStatusRoute, ThePageItsErrorsAndNoSetting) {
  StockEdge edge;
  edge.nginx.Set("/html", CannedAnswer{.status = 200, .body = "<html><body>Welcome to nginx!</body></html>\n"});
  Agent a(edge.options());
  HttpResponse r = a.Get(kApi + "/nginx/stub-status");
  json::Value d = parse(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(d.get("schema").as_string(), "quorix.gatewarden.nginx.stubstatus.v1");
  EXPECT_TRUE(d.get("available").as_bool());
  EXPECT_EQ(d.get("sourceUrl").as_string(), edge.nginx.url("/nginx_status"));
  const std::vector<std::pair<const char*, int64_t>> want = {{"active", 3},  {"accepted", 1207}, {"handled", 1207},
                                                             {"requests", 5311}, {"reading", 0}, {"writing", 1},
                                                             {"waiting", 2}};
  for (const auto& [key, v] : want) EXPECT_EQ(num(d.get(key)), v) << key;
  EXPECT_FALSE(d.find("errors"));

  edge.nginxYaml = "nginx:\n  stubStatusUrl: " + edge.nginx.url("/html") + "\n";
  Agent html(edge.options());
  json::Value h = parse(html.Get(kApi + "/nginx/stub-status"));
  EXPECT_FALSE(h.get("available").as_bool());
  EXPECT_EQ(num(h.get("requests")), 0);
  const json::Value& err = h.get("errors").as_array().at(0);
  EXPECT_EQ(err.get("source").as_string(), "nginx.stub_status");
  EXPECT_NE(err.get("message").as_string().find("line 1"), std::string::npos) << err.get("message").as_string();

  edge.nginxYaml = "";
  Agent none(edge.options());
  json::Value n = parse(none.Get(kApi + "/nginx/stub-status"));
  EXPECT_FALSE(n.get("available").as_bool());
  EXPECT_NE(n.get("errors").as_array().at(0).get("message").as_string().find("not configured"), std::string::npos);
}

// A status port that answers a page without end (a misrouted proxy, a
// hostile listener): each of 64 requests at once reads no more than the
// page's limit and says why the page is refused, and the agent's memory is
// back near its idle size once they are answered.
TEST(StubStatusRoute, AnEndlessPageIsReadOnlyToItsLimit) {
  StockEdge edge;
  edge.nginx.Set("/endless", CannedAnswer{.status = 200,
                                          .body = "Active connections: 1\n" + std::string(4096, ' ') + "\n",
                                          .noContentLength = true,
                                          .repeat = 1u << 16});
  edge.nginxYaml = "nginx:\n  stubStatusUrl: " + edge.nginx.url("/endless") + "\n";
  Agent a(edge.options());
  ASSERT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
  const long idleKiB = RssOf(a.pid()).now;

  constexpr int kRequests = 64;
  std::vector<HttpResponse> got(kRequests);
  std::vector<std::thread> storm;
  for (int i = 0; i < kRequests; ++i) storm.emplace_back([&, i] { got[i] = a.Get(kApi + "/nginx/stub-status"); });
  for (auto& t : storm) t.join();
  for (const HttpResponse& r : got) {
    json::Value d = parse(r);
    EXPECT_FALSE(d.get("available").as_bool());
    const std::string msg = d.get("errors").as_array().at(0).get("message").as_string();
    EXPECT_EQ(msg, "stub_status: page of more than 4096 bytes is not a stub_status page (at most 4096)");
  }
  const Rss peak = RssOf(a.pid());
  long afterKiB = peak.now;
  for (int i = 0; i < 50 && afterKiB > idleKiB + 32 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    afterKiB = RssOf(a.pid()).now;
  }
  std::printf("[ figures  ] %d endless pages at once: resident idle %ld MiB, peak %ld MiB, after %ld MiB\n", kRequests,
              idleKiB / 1024, peak.peak / 1024, afterKiB / 1024);
  EXPECT_TRUE(a.Running());
#ifdef GW_SANITIZED
  GTEST_SKIP() << "resident sizes are not checked in a sanitizer build (its allocator quarantines freed memory)";
#endif
  EXPECT_LE(afterKiB, idleKiB + 32 * 1024) << "memory held after the storm";
}

// Only stub_status and the logs describe nginx: the overview is "ok", no
// nginx alert, the switched-off sources are "not configured" and never asked.
TEST(StockEdge, OnlyStubStatusIsOk) {
  StockEdge edge;
  Agent a(edge.options());
  json::Value o = parse(a.Get(kApi + "/overview"));
  EXPECT_EQ(o.get("agent").get("status").as_string(), "ok");
  EXPECT_EQ(alertCodes(o.get("alerts")), std::vector<std::string>{});
  EXPECT_FALSE(o.get("nginx").get("available").as_bool());
  EXPECT_FALSE(o.get("nginx").get("configured").as_bool());
  EXPECT_FALSE(o.get("nginx").find("errors"));
  const json::Value& stub = o.get("nginxStubStatus");
  EXPECT_TRUE(stub.get("available").as_bool());
  EXPECT_EQ(num(stub.get("requests")), 5311);
  EXPECT_GT(num(o.get("logAnalytics").get("nginxAccess").get("eventsAnalyzed")), 0);

  json::Value h = parse(a.Get(kApi + "/health"));
  EXPECT_EQ(h.get("status").as_string(), "ok");
  std::vector<std::string> checks;
  for (const auto& c : h.get("checks").as_array()) checks.push_back(c.get("name").as_string() + " " + c.get("status").as_string());
  EXPECT_EQ(checks, (std::vector<std::string>{"nginx_api not_configured", "nginx_status_tree not_configured",
                                              "nginx_prometheus not_configured", "waf ok", "geoip ok",
                                              "nginx_stub_status ok"}));
  EXPECT_EQ(parse(a.Get(kApi + "/alerts")).get("status").as_string(), "ok");

  HttpResponse m = a.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  for (const char* line : {"gatewarden_nginx_connections_accepted 1207\n", "gatewarden_nginx_connections_handled 1207\n",
                           "gatewarden_nginx_connections_active 3\n", "gatewarden_nginx_connections_reading 0\n",
                           "gatewarden_nginx_connections_writing 1\n", "gatewarden_nginx_connections_waiting 2\n",
                           "gatewarden_nginx_http_requests_total 5311\n",
                           "gatewarden_collector_success{collector=\"nginx_stub_status\"} 1\n",
                           "gatewarden_collector_success{collector=\"waf_audit_log\"} 1\n",
                           "gatewarden_overview_health_status{status=\"ok\"} 1\n"})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
  // A source switched off has no collector series.
  EXPECT_EQ(m.body.find("collector=\"nginx_api\""), std::string::npos);
  EXPECT_NE(m.body.find("gatewarden_collector_duration_seconds{collector=\"geoip\"} "), std::string::npos);

  // Every request reached the page; none went to the sources switched off.
  EXPECT_EQ(edge.nginx.TotalCount(), edge.nginx.Count("/nginx_status"));
  EXPECT_EQ(edge.nginx.Count("/nginx_status"), 4);  // overview, health, alerts, metrics
}

// The page gone while it is nginx's only view: critical, and told where.
TEST(StockEdge, PageGoneIsCritical) {
  StockEdge edge;
  edge.nginx.Set("/nginx_status", CannedAnswer{.status = 503, .body = "busy"});
  Agent a(edge.options());
  json::Value o = parse(a.Get(kApi + "/overview"));
  EXPECT_EQ(o.get("agent").get("status").as_string(), "critical");
  EXPECT_EQ(alertCodes(o.get("alerts")), (std::vector<std::string>{"critical nginx_stub_status_down"}));
  EXPECT_FALSE(o.get("nginxStubStatus").get("available").as_bool());
  json::Value h = parse(a.Get(kApi + "/health"));
  const json::Value& stub = h.get("checks").as_array().at(5);
  EXPECT_EQ(stub.get("name").as_string(), "nginx_stub_status");
  EXPECT_EQ(stub.get("status").as_string(), "unknown");
  EXPECT_EQ(stub.get("message").as_string(), "http status 503");
  HttpResponse m = a.Get("/metrics");
  EXPECT_EQ(m.body.find("gatewarden_nginx_connections_accepted"), std::string::npos);  // no made-up zeros
  EXPECT_NE(m.body.find("gatewarden_collector_success{collector=\"nginx_stub_status\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace gatewarden::testsupport
