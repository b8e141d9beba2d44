// Concurrent requests that need the same collection share one run of it, over
// real HTTP against the built agent: a fake nginx on its PATH counts its
// `nginx -T` runs and can be held for a while, so that requests overlap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/conn.hpp"

namespace {

using gatewarden::json::NumberMode;
using gatewarden::json::Parse;
using gatewarden::json::Value;
using namespace gatewarden::testsupport;
using namespace std::chrono_literals;

const std::string kApi = "/gatewarden/api/v1";

// `nginx -T` appends its pid to state/runs, sleeps for the seconds in
// state/hold when that file is there (the agent's limit for the dump is 2 s),
// then appends its pid to state/finished and prints the dump.
const char* kFakeNginx =
    "#!/bin/sh\n"
    "S=\"$FAKE_NGINX_STATE\"\n"
    "[ \"$1\" = -T ] || exit 1\n"
    "echo $$ >>\"$S/runs\"\n"
    "[ -f \"$S/hold\" ] && sleep \"$(cat \"$S/hold\")\"\n"
    "echo $$ >>\"$S/finished\"\n"
    "echo 'load_module modules/ngx_http_modsecurity_module.so;'\n";

int lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

Value parse(const HttpResponse& r) {
  auto p = Parse(r.body, NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.raw;
  return p.value;
}

// An agent with a WAF whose dump comes from the fake nginx; nginx's endpoints,
// GeoIP and the logs point at nothing.
class Edge {
 public:
  Edge() {
    dir_.Write("bin/nginx", kFakeNginx, 0755);
    dir_.Write("state/.keep", "");
    dir_.Write("waf/modsecurity.conf", "SecRuleEngine On\nSecAuditLogFormat JSON\n");
    dir_.Write("waf/ngx_http_modsecurity_module.so", "");
    const std::string d = dir_.path();
    AgentOptions o;
    o.configYaml = "nginx:\n  statusUrl: http://127.0.0.1:9/s\n  statusTreeUrl: http://127.0.0.1:9/t\n"
                   "  metricsUrl: http://127.0.0.1:9/m\n"
                   "waf:\n  configPath: " + d + "/waf/modsecurity.conf\n  modulePath: " + d +
                   "/waf/ngx_http_modsecurity_module.so\n  auditLogPath: " + d + "/waf/audit.log\n"
                   "  crsRulesPath: " + d + "/no-crs/rules\n"
                   "geoip:\n  countryDb: /nonexistent/C.mmdb\n  cityDb: /nonexistent/Ci.mmdb\n"
                   "  asnDb: /nonexistent/A.mmdb\n"
                   "logs:\n  accessLogAnalytics:\n    path: " + d + "/access.jsonl\n"
                   "  wafAuditLogAnalytics:\n    path: " + d + "/waf/audit.log\n";
    o.env = {{"FAKE_NGINX_STATE", d + "/state"}};
    o.pathPrefix = d + "/bin";
    agent_ = std::make_unique<Agent>(o);
  }

  Agent& agent() { return *agent_; }
  void hold(const std::string& seconds) const { dir_.Write("state/hold", seconds); }
  void release() const { ::unlink((dir_.path() + "/state/hold").c_str()); }
  int runs() const { return lines(ReadFile(dir_.path() + "/state/runs")); }
  int finished() const { return lines(ReadFile(dir_.path() + "/state/finished")); }

  // Waits (up to 10 s) until n dumps have started.
  bool untilRuns(int n) const {
    for (int i = 0; i < 1000 && runs() < n; ++i) std::this_thread::sleep_for(10ms);
    return runs() >= n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Agent> agent_;
};

// The console's overview page (the overview, the WAF dashboard and health at
// once), a scrape and the WAF status, all arriving together: one dump serves
// them all, and each document is whole. Requests one after the other each
// run it again: nothing is kept between requests.
TEST(SharedCollections, ConcurrentRequestsShareOneDumpAndSequentialOnesDoNot) {
  Edge edge;
  Agent& a = edge.agent();
  edge.hold("1");
  const std::vector<std::string> targets = {kApi + "/overview", kApi + "/waf/dashboard", kApi + "/health",
                                            "/metrics", kApi + "/waf/status"};
  std::vector<HttpResponse> got(targets.size());
  // The agent is stopped while the requests arrive, so that it takes them
  // all up at once when it goes on.
  a.Signal(SIGSTOP);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = HttpRequest(a.port(), "GET", targets[i]); });
  }
  std::this_thread::sleep_for(300ms);  // the requests are sent (the kernel holds them)
  a.Signal(SIGCONT);
  for (auto& t : clients) t.join();

  for (std::size_t i = 0; i < targets.size(); ++i) ASSERT_EQ(got[i].status, 200) << targets[i] << "\n" << got[i].raw;
  EXPECT_EQ(edge.runs(), 1);
  EXPECT_EQ(edge.finished(), 1);
  // Every document carries what the one dump found.
  EXPECT_EQ(parse(got[0]).get("waf").get("mode").as_string(), "On");
  EXPECT_EQ(parse(got[1]).get("mode").as_string(), "On");
  EXPECT_EQ(parse(got[4]).get("mode").as_string(), "On");
  EXPECT_NE(got[3].body.find("gatewarden_"), std::string::npos);

  edge.release();
  ASSERT_EQ(a.Get(kApi + "/overview").status, 200);
  EXPECT_EQ(edge.runs(), 2);
  ASSERT_EQ(a.Get(kApi + "/waf/dashboard").status, 200);
  EXPECT_EQ(edge.runs(), 3);
  ASSERT_EQ(a.Get(kApi + "/waf/status").status, 200);
  EXPECT_EQ(edge.runs(), 4);
}

// A client that leaves while a dump runs for it alone stops that dump; one
// that leaves while another request waits for the same dump leaves it
// running, and the other request gets the whole document.
TEST(SharedCollections, ALeavingClientStopsTheRunOnlyWhenNobodyElseWaits) {
  Edge edge;
  Agent& a = edge.agent();
  edge.hold("1.2");
  const std::string request = "GET " + kApi + "/waf/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  {
    Conn alone(a.port());
    ASSERT_TRUE(alone.Send(request));
    ASSERT_TRUE(edge.untilRuns(1));
    alone.Close();
  }
  // The dump was stopped before its end: it never reaches its last line.
  ASSERT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
  std::this_thread::sleep_for(2000ms);  // past the time the dump would have taken
  EXPECT_EQ(edge.finished(), 0);

  Conn leaving(a.port());
  ASSERT_TRUE(leaving.Send(request));
  ASSERT_TRUE(edge.untilRuns(2));
  HttpResponse stayed;
  std::thread other([&] { stayed = a.Get(kApi + "/waf/status"); });
  std::this_thread::sleep_for(500ms);  // the second request has joined the run
  leaving.Close();
  other.join();
  ASSERT_EQ(stayed.status, 200) << stayed.raw;
  Value doc = parse(stayed);
  EXPECT_EQ(doc.get("mode").as_string(), "On");
  EXPECT_EQ(stayed.body.find("context canceled"), std::string::npos) << stayed.body;
  EXPECT_EQ(edge.runs(), 2);  // the second request started no dump of its own
  EXPECT_EQ(edge.finished(), 1);
}

}  // namespace
