// The collector against a real loopback HTTP server playing nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/collectors/nginx/nginx.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::nginx {
namespace {

using testsupport::CannedAnswer;
using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

config::NginxConfig cfgFor(const FakeHttpServer& srv) {
  config::NginxConfig c;
  c.StatusURL = srv.url("/status");
  c.StatusTreeURL = srv.url("/tree/");
  c.MetricsURL = srv.url("/metrics");
  c.Timeout = 2s;
  return c;
}

CannedAnswer json200(std::string body) {
  return CannedAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST(CollectLive, FetchesAndSummarises) {
  FakeHttpServer srv;
  srv.Set("/status", json200(R"({"schema":"quorix.gatewarden.nginx.telemetry.v1","connections":{"requests_total":5}}   trailing junk)"));
  Live live = New(cfgFor(srv)).CollectLive(util::Context::Background());
  EXPECT_TRUE(live.Available);
  EXPECT_TRUE(live.Errors.empty());
  EXPECT_EQ(live.Schema, "quorix.gatewarden.nginx.telemetry.v1");
  EXPECT_EQ(live.Connections.RequestsTotal, 5);
  EXPECT_EQ(live.SourceURL, srv.url("/status"));
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].header("User-Agent"), "quorix-gatewarden-agent/0.9");
}

TEST(CollectLive, FailureShapes) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    std::string messagePart;  // "" -> any message
  };
  const Case cases[] = {
      {"404", {.status = 404, .body = "404 page not found\n"}, "http status 404"},
      {"500 with a JSON body", {.status = 500, .body = "{}"}, "http status 500"},
      {"204 empty", {.status = 204, .body = ""}, ""},
      {"array", json200("[1,2]"), "array"},
      {"string", json200(R"("ok")"), "string"},
      {"number", json200("42"), "number"},
      {"not JSON", json200("<html>hi</html>"), ""},
      {"empty 200", json200(""), ""},
      {"truncated", json200(R"({"schema": "x", )"), ""},
      {"closed without answer", {.closeWithoutAnswer = true}, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer srv;
    srv.Set("/status", c.answer);
    Live live = New(cfgFor(srv)).CollectLive(util::Context::Background());
    EXPECT_FALSE(live.Available) << c.name;
    ASSERT_EQ(live.Errors.size(), 1u) << c.name;
    EXPECT_EQ(live.Errors[0].source, "nginx.status") << c.name;
    EXPECT_FALSE(live.Errors[0].message.empty()) << c.name;
    if (!c.messagePart.empty()) {
      EXPECT_NE(live.Errors[0].message.find(c.messagePart), std::string::npos) << c.name << ": " << live.Errors[0].message;
    }
    EXPECT_TRUE(live.Raw.empty()) << c.name;
    EXPECT_TRUE(live.Schema.empty()) << c.name;
    EXPECT_EQ(live.SourceURL, srv.url("/status")) << c.name;
  }
}

TEST(CollectLive, ConnectionRefused) {
  int port;
  {
    FakeHttpServer gone;  // a port that was just free and is closed again
    port = gone.port();
  }
  config::NginxConfig c;
  c.StatusURL = "http://127.0.0.1:" + std::to_string(port) + "/status";
  Live live = New(c).CollectLive(util::Context::Background());
  EXPECT_FALSE(live.Available);
  ASSERT_EQ(live.Errors.size(), 1u);
  EXPECT_EQ(live.Errors[0].source, "nginx.status");
}

TEST(CollectLive, TimeLimitAndCancellation) {
  FakeHttpServer srv;
  srv.Set("/status", CannedAnswer{.status = 200, .body = "{}", .headerDelay = 10s});
  config::NginxConfig c = cfgFor(srv);
  c.Timeout = 300ms;
  Live slow = New(c).CollectLive(util::Context::Background());
  EXPECT_FALSE(slow.Available);
  ASSERT_EQ(slow.Errors.size(), 1u);
  EXPECT_EQ(slow.Errors[0].source, "nginx.status");
  EXPECT_NE(slow.Errors[0].message.find("deadline exceeded"), std::string::npos) << slow.Errors[0].message;

  // A client that goes away cancels the fetch long before the 10 s answer.
  c.Timeout = 30s;
  util::Context ctx = util::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  Live cancelled = New(c).CollectLive(ctx);
  canceller.join();
  EXPECT_FALSE(cancelled.Available);
  ASSERT_EQ(cancelled.Errors.size(), 1u);
  EXPECT_EQ(cancelled.Errors[0].source, "nginx.status");
  EXPECT_NE(cancelled.Errors[0].message.find("context canceled"), std::string::npos) << cancelled.Errors[0].message;
}

TEST(CollectLive, DisabledMakesNoRequest) {
  FakeHttpServer srv;
  srv.Set("/status", json200("{}"));
  srv.Set("/tree/", json200(R"({"version": "1", "generation": "12"})"));
  srv.Set("/metrics", {.status = 200, .body = "up 1\n"});
  config::NginxConfig c = cfgFor(srv);
  c.Enabled = false;
  Collector col = New(c);
  Live live = col.CollectLive(util::Context::Background());
  EXPECT_FALSE(live.Available);
  ASSERT_EQ(live.Errors.size(), 1u);
  EXPECT_EQ(live.Errors[0], (model::ErrorItem{"nginx", "collector disabled"}));
  EXPECT_EQ(live.SourceURL, srv.url("/status"));
  EXPECT_EQ(srv.Count("/status"), 0);
  EXPECT_EQ(srv.Connections(), 0);
  // The other two views do not look at the switch.
  EXPECT_TRUE(col.CollectStatusTree(util::Context::Background()).Available);
  EXPECT_TRUE(col.CollectPrometheus(util::Context::Background()).Available);
}

TEST(CollectStatusTree, FieldsAndFailures) {
  FakeHttpServer srv;
  srv.Set("/tree/", json200(R"({"version": 3, "nginx_version": "1.25.3", "generation": "12", "x": 1.50})"));
  StatusTree t = New(cfgFor(srv)).CollectStatusTree(util::Context::Background());
  EXPECT_TRUE(t.Available);
  EXPECT_EQ(t.Version, "3");
  EXPECT_EQ(t.NginxVersion, "1.25.3");
  EXPECT_EQ(t.Generation, 12);
  EXPECT_TRUE(t.RawIsObject);
  EXPECT_EQ(t.Raw.find("x")->number_text(), "1.50");

  for (const char* gen : {"0", "null"}) {
    srv.Set("/tree/", json200(std::string(R"({"generation": )") + gen + "}"));
    StatusTree g = New(cfgFor(srv)).CollectStatusTree(util::Context::Background());
    EXPECT_EQ(g.Generation, 0) << gen;
  }

  srv.Set("/tree/", json200("null"));
  StatusTree n = New(cfgFor(srv)).CollectStatusTree(util::Context::Background());
  EXPECT_TRUE(n.Available);
  EXPECT_FALSE(n.RawIsObject);

  srv.Set("/tree/", json200("[]"));
  StatusTree bad = New(cfgFor(srv)).CollectStatusTree(util::Context::Background());
  EXPECT_FALSE(bad.Available);
  ASSERT_EQ(bad.Errors.size(), 1u);
  EXPECT_EQ(bad.Errors[0].source, "nginx.status_tree");
  EXPECT_EQ(bad.SourceURL, srv.url("/tree/"));
}

TEST(CollectPrometheus, BodyByteForByteAndErrors) {
  FakeHttpServer srv;
  const std::string body = "a 1\r\nb{x=\"\xff\"} 2\r\n";
  srv.Set("/metrics", {.status = 200, .body = body});
  PrometheusScrape p = New(cfgFor(srv)).CollectPrometheus(util::Context::Background());
  EXPECT_TRUE(p.Available);
  EXPECT_EQ(p.Text, body);
  EXPECT_TRUE(p.Errors.empty());

  srv.Set("/metrics", {.status = 404, .body = "nope"});
  PrometheusScrape missing = New(cfgFor(srv)).CollectPrometheus(util::Context::Background());
  EXPECT_FALSE(missing.Available);
  EXPECT_EQ(missing.Text, "");
  ASSERT_EQ(missing.Errors.size(), 1u);
  EXPECT_EQ(missing.Errors[0], (model::ErrorItem{"nginx.prometheus", "http status 404"}));
  EXPECT_EQ(missing.SourceURL, srv.url("/metrics"));
}

}  // namespace
}  // namespace gatewarden::nginx
