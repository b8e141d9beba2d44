// The nginx telemetry routes of the running agent, against a loopback server
// that plays the telemetry module, the status tree and nginx's Prometheus
// endpoint from fixture files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kJSON = "application/json; charset=utf-8";
const std::string kBase = "/gatewarden/api/v1";

std::string fixture(const std::string& name) {
  std::string s = ReadFile(std::string(GW_SOURCE_DIR) + "/tests/fixtures/nginx/" + name);
  EXPECT_FALSE(s.empty()) << name;
  return s;
}

CannedAnswer jsonAnswer(std::string body) {
  return CannedAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The fake edge with the three fixture documents in place.
struct Edge {
  FakeHttpServer srv;
  Edge() {
    srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer(fixture("telemetry.json")));
    srv.Set("/status/", jsonAnswer(fixture("status_tree.json")));
    srv.Set("/gatewarden/nginx/metrics",
            CannedAnswer{.status = 200,
                         .headers = {{"Content-Type", "text/plain; version=0.0.4"}},
                         .body = fixture("metrics.prom")});
  }
  std::string yaml(const std::string& extra = "", const std::string& timeout = "2s") const {
    return "server:\n  enableDebugRaw: " + std::string(extra.find("raw-off") != std::string::npos ? "false" : "true") +
           "\nnginx:\n  statusUrl: " + srv.url("/gatewarden/nginx/api/v1/status") +
           "\n  statusTreeUrl: " + srv.url("/status/") + "\n  metricsUrl: " + srv.url("/gatewarden/nginx/metrics") +
           "\n  timeout: " + timeout + "\n" + (extra.find("disabled") != std::string::npos ? "  enabled: false\n" : "");
  }
};

json::Value parse(const HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), kJSON) << r.body;
  json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.body;
  return p.value;
}

int64_t num(const json::Value& v) { return std::stoll(v.number_text()); }

TEST(NginxAPI, LiveDocumentFromTheModule) {
  Edge edge;
  Agent a({.configYaml = edge.yaml()});
  HttpResponse r = a.Get(kBase + "/nginx/live");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  json::Value d = parse(r);
  EXPECT_EQ(d.get("schema").as_string(), "quorix.gatewarden.nginx.telemetry.v1");
  EXPECT_TRUE(d.get("available").as_bool());
  EXPECT_EQ(d.get("sourceUrl").as_string(), edge.srv.url("/gatewarden/nginx/api/v1/status"));
  EXPECT_EQ(d.get("module").get("nginxVersion").as_string(), "1.25.3");
  const json::Value& c = d.get("connections");
  EXPECT_EQ(c.get("requestsTotal").number_text(), "123456789012345678");
  EXPECT_EQ(num(c.get("activeRequests")), 7);
  EXPECT_EQ(num(c.get("bytesIn")), 52428800);    // bytes_in wins over received
  EXPECT_EQ(num(c.get("bytesOut")), 104857600);  // sent stands in for bytes_out
  EXPECT_EQ(num(c.get("responses").get("5xx")), 20);
  EXPECT_FALSE(d.find("errors"));

  // Summaries, in their declared key order.
  EXPECT_NE(r.body.find("\"upstreamsSummary\": {\n    \"Groups\": 2,\n    \"Peers\": 4,\n    \"Down\": 1,\n"
                        "    \"Degraded\": 3,\n    \"Busy\": 3,\n    \"Fails\": 3,\n    \"Requests\": 1080,\n"
                        "    \"5xx\": 5\n  },\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"cacheSummary\": {\n    \"Zones\": 2,\n    \"Hit\": 750,\n    \"Miss\": 250,\n"
                        "    \"Bypass\": 5,\n    \"Expired\": 10,\n    \"Stale\": 1,\n    \"Updating\": 2,\n"
                        "    \"Revalidated\": 3,\n    \"Dynamic\": 40\n  },\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("\"limitsSummary\": {\n    \"limitReqRejected\": 15,\n    \"limitConnRejected\": 4,\n"
                        "    \"limitReqZones\": {\n      \"api\": 3,\n      \"login\": 12\n    },\n"
                        "    \"limitConnZones\": {\n      \"global\": 0,\n      \"perip\": 4\n    }\n  },\n"),
            std::string::npos);
  // Numbers passed through keep their text: 1.50, a 20-digit integer, 5e3.
  EXPECT_NE(r.body.find("\"request_time_avg\": 1.50"), std::string::npos);
  EXPECT_NE(r.body.find("\"bytes_out\": 12345678901234567890"), std::string::npos);
  EXPECT_NE(r.body.find("\"count\": 5e3"), std::string::npos);
  EXPECT_TRUE(d.get("http").is_object());
  EXPECT_TRUE(d.get("metricZones").is_object());
  EXPECT_EQ(d.get("raw").get("module").get("name").as_string(), "ngx_http_gatewarden_telemetry_module");
}

TEST(NginxAPI, SectionDocuments) {
  Edge edge;
  Agent a({.configYaml = edge.yaml()});

  HttpResponse up = a.Get(kBase + "/nginx/upstreams");
  ASSERT_EQ(up.status, 200);
  json::Value u = parse(up);
  EXPECT_EQ(u.get("schema").as_string(), "quorix.gatewarden.nginx.upstreams.v1");
  EXPECT_EQ(num(u.get("summary").get("Degraded")), 3);
  EXPECT_EQ(u.get("upstreams").get("groups").get("backend").get("peers").as_array().size(), 3u);
  // Free-form documents: keys in ascending byte order.
  EXPECT_LT(up.body.find("\"schema\""), up.body.find("\"summary\""));
  EXPECT_LT(up.body.find("\"summary\""), up.body.find("\"upstreams\""));

  json::Value c = parse(a.Get(kBase + "/nginx/cache"));
  EXPECT_EQ(c.get("schema").as_string(), "quorix.gatewarden.nginx.cache.v1");
  EXPECT_EQ(num(c.get("summary").get("Hit")), 750);
  EXPECT_EQ(num(c.get("cache").get("zones").get("assets").get("responses").get("hit")), 700);

  json::Value l = parse(a.Get(kBase + "/nginx/limits"));
  EXPECT_EQ(l.get("schema").as_string(), "quorix.gatewarden.nginx.limits.v1");
  EXPECT_EQ(num(l.get("summary").get("limitReqZones").get("login")), 12);
  EXPECT_EQ(num(l.get("limits").get("limit_req").get("api").get("passed")), 500);

  HttpResponse zr = a.Get(kBase + "/nginx/zones");
  json::Value z = parse(zr);
  EXPECT_EQ(z.get("schema").as_string(), "quorix.gatewarden.nginx.zones.v1");
  EXPECT_EQ(num(z.get("policy_zones").get("waf").get("blocked")), 12);
  EXPECT_EQ(z.get("location_zones").get("/api/").get("ratio").number_text(), "0.250");
  EXPECT_EQ(z.get("server_zones").get("www.example.com").get("request_time_avg").number_text(), "1.50");
  EXPECT_EQ(z.get("metric_zones").get("latency").get("p99").number_text(), "0.120");
}

TEST(NginxAPI, ZonesWithoutAnHTTPObject) {
  for (const char* body : {R"({"schema": "x"})", R"({"http": [1, 2], "metric_zones": 3})", "null"}) {
    Edge edge;
    edge.srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer(body));
    Agent a({.configYaml = edge.yaml()});
    json::Value z = parse(a.Get(kBase + "/nginx/zones"));
    for (const char* key : {"location_zones", "policy_zones", "server_zones"}) {
      ASSERT_TRUE(z.find(key)) << body << " " << key;
      EXPECT_TRUE(z.get(key).is_null()) << body << " " << key;
    }
    EXPECT_EQ(z.get("metric_zones").number_text(), std::string(body).find("metric_zones") != std::string::npos ? "3" : "")
        << body;
  }
}

TEST(NginxAPI, StatusTreeAndParsedMetrics) {
  Edge edge;
  Agent a({.configYaml = edge.yaml()});
  HttpResponse tr = a.Get(kBase + "/nginx/status-tree");
  json::Value t = parse(tr);
  EXPECT_TRUE(t.get("available").as_bool());
  EXPECT_EQ(t.get("version").as_string(), "8");
  EXPECT_EQ(t.get("nginxVersion").as_string(), "1.25.3");
  EXPECT_EQ(num(t.get("generation")), 12);
  EXPECT_NE(tr.body.find("\"accepted\": 12345678901234567890"), std::string::npos);
  EXPECT_NE(tr.body.find("\"ratio\": 0.50"), std::string::npos);

  HttpResponse mr = a.Get(kBase + "/nginx/metrics");
  json::Value m = parse(mr);
  EXPECT_EQ(m.get("schema").as_string(), "quorix.gatewarden.prometheus.text.v1");
  const json::Array& samples = m.get("samples").as_array();
  ASSERT_EQ(samples.size(), 5u) << mr.body;  // NaN and +Inf lines skipped
  EXPECT_EQ(samples[0].get("name").as_string(), "nginx_http_requests_total");
  EXPECT_EQ(samples[0].get("value").number_text(), "880");  // the timestamp is ignored
  const json::Value& info = samples[2].get("labels");
  EXPECT_EQ(info.get("path").as_string(), "/a,b");
  EXPECT_EQ(info.get("msg").as_string(), R"(say \"hi\" there)");
  EXPECT_TRUE(info.get("empty").is_string());
  EXPECT_EQ(samples[4].get("value").number_text(), "-0.0015");
  EXPECT_FALSE(samples[3].find("labels"));
  EXPECT_EQ(m.get("byName").get("nginx_http_requests_total").as_array().size(), 2u);
  EXPECT_FALSE(m.find("raw"));
  EXPECT_FALSE(m.find("errors"));  // a good scrape has none
}

TEST(NginxAPI, RawViewsBehindTheGate) {
  Edge edge;
  {
    Agent closed({.configYaml = edge.yaml("raw-off")});
    for (const char* route : {"/raw/nginx/status", "/raw/nginx/status-tree", "/raw/nginx/prometheus"}) {
      HttpResponse r = closed.Get(kBase + route);
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.header("Content-Type"), kJSON) << route;
      EXPECT_EQ(r.body, "{\n  \"error\": \"raw debug endpoints are disabled\"\n}\n") << route;
    }
    EXPECT_EQ(edge.srv.TotalCount(), 0);  // no fetch behind a closed gate
  }

  Agent a({.configYaml = edge.yaml()});
  HttpResponse s = a.Get(kBase + "/raw/nginx/status");
  ASSERT_EQ(s.status, 200);
  json::Value raw = parse(s);
  EXPECT_EQ(raw.get("schema").as_string(), "quorix.gatewarden.nginx.telemetry.v1");
  // Keys sorted (the module wrote "schema" first), numbers untouched.
  EXPECT_EQ(s.body.rfind("{\n  \"cache\": {", 0), 0u) << s.body.substr(0, 80);
  EXPECT_NE(s.body.find("\"request_time_avg\": 1.50"), std::string::npos);
  EXPECT_NE(s.body.find("\"requests_total\": 123456789012345678,"), std::string::npos);

  HttpResponse t = a.Get(kBase + "/raw/nginx/status-tree");
  EXPECT_EQ(parse(t).get("generation").as_string(), "12");  // the tree as sent
  EXPECT_NE(t.body.find("\"accepted\": 12345678901234567890"), std::string::npos);

  HttpResponse p = a.Get(kBase + "/raw/nginx/prometheus");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(p.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.body, fixture("metrics.prom"));

  // After failed fetches: null documents and an empty text, all 200.
  edge.srv.Set("/gatewarden/nginx/api/v1/status", {.status = 500, .body = "{}"});
  edge.srv.Set("/status/", jsonAnswer("[1]"));
  edge.srv.Set("/gatewarden/nginx/metrics", {.status = 404, .body = "gone"});
  for (const char* route : {"/raw/nginx/status", "/raw/nginx/status-tree"}) {
    HttpResponse r = a.Get(kBase + route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, "null\n") << route;
  }
  HttpResponse pf = a.Get(kBase + "/raw/nginx/prometheus");
  EXPECT_EQ(pf.status, 200);
  EXPECT_EQ(pf.body, "");

  // A document {} is an empty object, not null.
  edge.srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer("{}"));
  EXPECT_EQ(a.Get(kBase + "/raw/nginx/status").body, "{}\n");
}

TEST(NginxAPI, FetchFailureShapes) {
  Edge edge;
  const std::string status = "/gatewarden/nginx/api/v1/status";
  Agent a({.configYaml = edge.yaml("", "1s")});
  struct Case {
    const char* name;
    CannedAnswer answer;
    bool available;
    std::string message;  // exact when not empty
  };
  const Case cases[] = {
      {"404", {.status = 404, .body = "404 page not found\n"}, false, "http status 404"},
      {"204 empty", {.status = 204}, false, ""},
      {"array", jsonAnswer("[]"), false, ""},
      {"string", jsonAnswer("\"up\""), false, ""},
      {"trailing bytes", jsonAnswer(R"({"schema": "quorix.gatewarden.nginx.telemetry.v1"} {"more": 1} junk)"), true, ""},
      {"slow body", {.status = 200, .body = std::string(64 * 1024, ' ') + "{}", .chunkDelay = 100ms, .chunkSize = 1024},
       false, ""},
  };
  for (const Case& c : cases) {
    edge.srv.Set(status, c.answer);
    HttpResponse r = a.Get(kBase + "/nginx/live");
    ASSERT_EQ(r.status, 200) << c.name;
    json::Value d = parse(r);
    EXPECT_EQ(d.get("available").as_bool(), c.available) << c.name << "\n" << r.body;
    if (c.available) {
      EXPECT_FALSE(d.find("errors")) << c.name;
      continue;
    }
    const json::Array& errs = d.get("errors").as_array();
    ASSERT_EQ(errs.size(), 1u) << c.name;
    EXPECT_EQ(errs[0].get("source").as_string(), "nginx.status") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(errs[0].get("message").as_string(), c.message) << c.name;
    }
    EXPECT_FALSE(d.find("raw")) << c.name;
    EXPECT_FALSE(d.find("schema")) << c.name;
    EXPECT_EQ(d.get("module").as_object().size(), 0u) << c.name;
    EXPECT_EQ(num(d.get("upstreamsSummary").get("Peers")), 0) << c.name;
    // The section documents fall back to zero summaries and null sections.
    json::Value u = parse(a.Get(kBase + "/nginx/upstreams"));
    EXPECT_TRUE(u.get("upstreams").is_null()) << c.name;
    EXPECT_EQ(num(u.get("summary").get("Groups")), 0) << c.name;
  }

  // Nothing listening at all.
  int closedPort = FreePort();
  Agent refused({.configYaml = "nginx:\n  statusUrl: http://127.0.0.1:" + std::to_string(closedPort) + "/s\n"});
  json::Value d = parse(refused.Get(kBase + "/nginx/live"));
  EXPECT_FALSE(d.get("available").as_bool());
  EXPECT_EQ(d.get("errors").as_array().at(0).get("source").as_string(), "nginx.status");
  json::Value lim = parse(refused.Get(kBase + "/nginx/limits"));
  EXPECT_TRUE(lim.get("limits").is_null());
  EXPECT_EQ(lim.get("summary").get("limitReqZones").as_object().size(), 0u);
  EXPECT_TRUE(lim.get("summary").get("limitReqZones").is_object());
}

TEST(NginxAPI, DisabledCollectorStillFetchesTheOtherViews) {
  Edge edge;
  Agent a({.configYaml = edge.yaml("disabled")});
  json::Value d = parse(a.Get(kBase + "/nginx/live"));
  EXPECT_FALSE(d.get("available").as_bool());
  EXPECT_EQ(d.get("sourceUrl").as_string(), edge.srv.url("/gatewarden/nginx/api/v1/status"));
  EXPECT_EQ(d.get("errors").as_array().at(0).get("source").as_string(), "nginx");
  EXPECT_EQ(d.get("errors").as_array().at(0).get("message").as_string(), "collector disabled");
  EXPECT_EQ(edge.srv.Count("/gatewarden/nginx/api/v1/status"), 0);

  EXPECT_TRUE(parse(a.Get(kBase + "/nginx/status-tree")).get("available").as_bool());
  EXPECT_EQ(parse(a.Get(kBase + "/nginx/metrics")).get("samples").as_array().size(), 5u);
  EXPECT_EQ(edge.srv.Count("/status/"), 1);
  EXPECT_EQ(edge.srv.Count("/gatewarden/nginx/metrics"), 1);
}

// A failed scrape is reported in the metrics document as the other nginx
// routes report theirs (it used to answer an empty result and no error).
TEST(NginxAPI, MetricsRouteAfterAFailedFetch) {
  Edge edge;
  edge.srv.Set("/gatewarden/nginx/metrics", {.status = 503, .body = "up 1\n"});
  Agent a({.configYaml = edge.yaml()});
  HttpResponse r = a.Get(kBase + "/nginx/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n  \"schema\": \"quorix.gatewarden.prometheus.text.v1\",\n  \"samples\": null,\n  \"byName\": {},\n"
            "  \"errors\": [\n    {\n      \"source\": \"nginx.prometheus\",\n      \"message\": \"http status 503\"\n"
            "    }\n  ]\n}\n");

  // Nothing listening at the metrics URL: the transport error, as /nginx/live
  // reports its own.
  int closedPort = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/metrics";
  Agent refused({.configYaml = "nginx:\n  statusUrl: " + url + "\n  metricsUrl: " + url + "\n"});
  json::Value m = parse(refused.Get(kBase + "/nginx/metrics"));
  EXPECT_TRUE(m.get("samples").is_null());
  EXPECT_EQ(m.get("byName").as_object().size(), 0u);
  const json::Array& errs = m.get("errors").as_array();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].get("source").as_string(), "nginx.prometheus");
  EXPECT_EQ(errs[0].get("message").as_string().rfind("Get \"" + url + "\": ", 0), 0u) << errs[0].get("message").as_string();
  json::Value live = parse(refused.Get(kBase + "/nginx/live"));
  EXPECT_EQ(live.get("errors").as_array().at(0).get("source").as_string(), "nginx.status");
}

// The fetch's 32 MiB cap cuts a long exposition inside a line: that line is
// not read as a sample (its value cut short still looks like a number) and
// the cut is reported.
TEST(NginxAPI, MetricsCutAtTheSizeLimit) {
  const std::size_t cap = 32u << 20;
  std::string body = "up 1\n";
  const std::string comment = "# " + std::string(97, 'c') + "\n";
  while (body.size() + comment.size() + 30 + 100 <= cap) body += comment;
  body += "# " + std::string(cap - 30 - body.size() - 3, 'd') + "\n";
  body += "nginx_connections_active 9876543210\n";  // cut after "... 98765"
  Edge edge;
  edge.srv.Set("/gatewarden/nginx/metrics", {.status = 200, .body = body});
  Agent a({.configYaml = edge.yaml("", "60s")});  // 32 MiB on a busy machine
  HttpResponse r = a.Get(kBase + "/nginx/metrics");
  ASSERT_EQ(r.status, 200);
  json::Value m = parse(r);
  const json::Array& samples = m.get("samples").as_array();
  ASSERT_EQ(samples.size(), 1u) << r.body;
  EXPECT_EQ(samples[0].get("name").as_string(), "up");
  EXPECT_FALSE(m.get("byName").find("nginx_connections_active"));
  const json::Array& errs = m.get("errors").as_array();
  ASSERT_EQ(errs.size(), 1u) << r.body;
  EXPECT_EQ(errs[0].get("source").as_string(), "nginx.prometheus");
  EXPECT_EQ(errs[0].get("message").as_string(),
            "body cut at 33554432 bytes (the size limit); the incomplete last line was dropped");
  // The raw view shows the text as kept: up to the last whole line.
  HttpResponse raw = a.Get(kBase + "/raw/nginx/prometheus");
  EXPECT_EQ(raw.body.size(), cap - 30);
  EXPECT_EQ(raw.body.find("98765"), std::string::npos);
}

namespace {
// {"http": {"a": {"a": ... {"a": 1} ... }}} with the given number of "a".
std::string deepHTTP(std::size_t levels) {
  std::string d = "{\"schema\": \"quorix.gatewarden.nginx.telemetry.v1\", \"upstreams\": {\"x\": 1}, \"http\": ";
  for (std::size_t i = 0; i < levels; ++i) d += "{\"a\":";
  d += '1';
  d.append(levels + 1, '}');
  return d;
}
}  // namespace

// A document nested almost as deep as the reader accepts is read, copied,
// compared, written and freed without running a worker out of stack.
TEST(NginxAPI, DeepDocumentsBelowTheNestingLimit) {
  Edge edge;
  Agent a({.configYaml = edge.yaml()});
  // 9,998 levels inside "http" (10,000 with the document and "http"): the
  // section routes answer; the routes that pass "http" through would write
  // far more than the answer limit (two blanks of indentation per level).
  edge.srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer(deepHTTP(9998)));
  HttpResponse up = a.Get(kBase + "/nginx/upstreams");
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(num(parse(up).get("upstreams").get("x")), 1);
  EXPECT_EQ(a.Get(kBase + "/nginx/live").status, 500);
  EXPECT_EQ(a.Get(kBase + "/raw/nginx/status").status, 500);
  // Deep enough to need its own stack, small enough to answer in full.
  edge.srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer(deepHTTP(1500)));
  HttpResponse live = a.Get(kBase + "/nginx/live");
  ASSERT_EQ(live.status, 200);
  json::Value d = parse(live);
  EXPECT_TRUE(d.get("available").as_bool());
  EXPECT_TRUE(d.get("http") == d.get("raw").get("http"));
  std::size_t levels = 0;
  for (const json::Value* v = &d.get("http"); v->is_object(); v = &v->get("a")) ++levels;
  EXPECT_EQ(levels, 1500u);
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

// 20 KB of nested arrays would make a 400 MB answer (two blanks of
// indentation per level, twice over): the writer stops at the answer limit
// and the route answers the error document instead.
TEST(NginxAPI, AnswersAreCappedNotBuilt) {
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  Edge edge;
  edge.srv.Set("/gatewarden/nginx/api/v1/status", jsonAnswer("{\"http\": " + deep + "}"));
  edge.srv.Set("/status/", jsonAnswer("{\"tree\": " + deep + "}"));
  Agent a({.configYaml = edge.yaml()});
  const std::string tooLarge = "{\n  \"error\": \"answer too large\",\n  \"limitBytes\": 67108864\n}\n";
  for (const char* route : {"/nginx/live", "/raw/nginx/status", "/nginx/status-tree", "/raw/nginx/status-tree"}) {
    HttpResponse r = a.Get(kBase + route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.header("Content-Type"), kJSON) << route;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << route;
    EXPECT_EQ(r.body, tooLarge) << route;
  }
  // Routes that do not pass the deep part through answer as usual.
  HttpResponse z = a.Get(kBase + "/nginx/zones");
  EXPECT_EQ(z.status, 200);
  EXPECT_TRUE(parse(z).get("server_zones").is_null());
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

// A listener that accepts one connection, reads the request and then only
// watches for the peer to close it.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  int port() const { return port_; }
  // Waits up to ms for a connection and its request bytes.
  bool AcceptRequest(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    conn_ = accept(fd_, nullptr, nullptr);
    char buf[4096];
    return conn_ >= 0 && read(conn_, buf, sizeof buf) > 0;
  }
  // Waits up to ms for the peer to close its end.
  bool PeerClosed(int ms) {
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buf[256];
    return read(conn_, buf, sizeof buf) <= 0;
  }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(NginxAPI, ClientThatGoesAwayCancelsTheFetch) {
  SilentPeer module;  // accepts the fetch and never answers
  Agent a({.configYaml = "nginx:\n  statusUrl: http://127.0.0.1:" + std::to_string(module.port()) +
                         "/status\n  timeout: 60s\n"});
  int client = connectTo(a.port());
  std::string req = "GET " + kBase + "/nginx/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(module.AcceptRequest(10000));
  close(client);  // the client gives up
  // With a 60 s time limit, only the cancelled request context closes the
  // agent's connection to the module within the wait.
  EXPECT_TRUE(module.PeerClosed(20000));
  // The agent still serves others.
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

}  // namespace
}  // namespace gatewarden::testsupport
