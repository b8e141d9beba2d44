// The collector against a real loopback HTTP server playing nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/http.hpp"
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

// The pass-through parts of the record are views into Raw, not copies.
TEST(CollectLive, PassThroughPartsAreNotCopied) {
  FakeHttpServer srv;
  srv.Set("/status", json200(R"({"http": {"server_zones": {"a": {"requests": 1.50}}}, "metric_zones": [1]})"));
  Live live = New(cfgFor(srv)).CollectLive(util::Context::Background());
  ASSERT_TRUE(live.Available);
  EXPECT_EQ(&live.HTTP(), live.Raw.find("http"));
  EXPECT_EQ(&live.MetricZones(), live.Raw.find("metric_zones"));
  EXPECT_EQ(live.HTTP().get("server_zones").get("a").get("requests").number_text(), "1.50");
  // Written where the record says, keys in order, numbers as sent.
  const std::string text = live.String();
  EXPECT_NE(text.find(R"("http":{"server_zones":{"a":{"requests":1.50}}},"upstreamsSummary")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("metricZones":[1],"raw")"), std::string::npos) << text;
  // A moved record keeps its views; a copy has its own.
  Live moved = std::move(live);
  EXPECT_EQ(&moved.HTTP(), moved.Raw.find("http"));
  Live copy = moved;
  EXPECT_EQ(&copy.HTTP(), copy.Raw.find("http"));
  EXPECT_EQ(copy.String(), moved.String());
  // Absent parts read as null and are left out.
  srv.Set("/status", json200("{}"));
  Live bare = New(cfgFor(srv)).CollectLive(util::Context::Background());
  EXPECT_TRUE(bare.HTTP().is_null());
  EXPECT_TRUE(bare.MetricZones().is_null());
  EXPECT_EQ(bare.String().find("\"http\""), std::string::npos);
}

// A document that takes longer to decode than the fetch's time limit leaves:
// the decode stops at the limit (before, it ran on for as long as it took,
// then the document was summarised as if in time).
TEST(CollectLive, TimeLimitBoundsTheDecode) {
  // A million numbers in a 2,000,000-byte object: quick to send, slow to
  // decode (every number becomes a value of its own).
  std::string body = "{\"a\":[";
  body.reserve(2000000);
  while (body.size() < 2000000 - 8) body += "0,";
  body += "0]}";
  // How long this machine takes to decode it at its quickest (the fastest
  // of three: one decode slowed by a busy machine would leave the agent's
  // own decode more time than it needs)...
  auto decode = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(json::Parse(body, json::NumberMode::Literal).err);
    decode = std::min(decode, std::chrono::steady_clock::now() - t0);
  }
  // ... and an answer whose last byte comes so late that a quarter of that
  // is left of the 2 s limit (at most half of it): everything but the last
  // byte at once, the last one after the delay.
  const auto limit = std::chrono::milliseconds(2000);
  const auto delay = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(limit - decode / 4), limit / 2);
  const std::size_t size = body.size();
  FakeHttpServer srv;
  srv.Set("/status", CannedAnswer{.status = 200,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = std::move(body),
                                  .chunkDelay = delay,
                                  .chunkSize = size - 1});
  config::NginxConfig c = cfgFor(srv);
  c.Timeout = limit;
  Live live = New(c).CollectLive(util::Context::Background());
  EXPECT_FALSE(live.Available);
  ASSERT_EQ(live.Errors.size(), 1u);
  EXPECT_EQ(live.Errors[0].source, "nginx.status");
  // "decoding the body: context deadline exceeded ..."; on a machine too
  // busy to finish the transfer in the time left, the fetch's own time-out
  // (the same outcome).
  EXPECT_NE(live.Errors[0].message.find("deadline exceeded"), std::string::npos) << live.Errors[0].message;
  EXPECT_TRUE(live.Raw.empty());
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

// The 32 MiB cap cuts a long text inside a line: that line is dropped (its
// value cut short would read as a wrong number) and the cut is reported.
TEST(CollectPrometheus, ACutBodyLosesItsPartialLineAndSaysSo) {
  const std::string sample = "nginx_connections_active 9876543210\n";
  // Comment lines up to 30 bytes before the cap, then the sample: the cap
  // falls after "nginx_connections_active 98765".
  std::string body;
  body.reserve(util::kBodyCap + 4096);
  const std::string comment = "# " + std::string(97, 'c') + "\n";  // 100 bytes
  while (body.size() + comment.size() + 30 + 100 <= util::kBodyCap) body += comment;
  body += "# " + std::string(util::kBodyCap - 30 - body.size() - 3, 'd') + "\n";
  ASSERT_EQ(body.size(), util::kBodyCap - 30);
  body += sample + sample;
  FakeHttpServer srv;
  srv.Set("/metrics", {.status = 200, .body = body});
  config::NginxConfig c = cfgFor(srv);
  c.Timeout = 60s;  // 32 MiB through the loopback can take seconds on a busy machine
  const Collector col = New(c);
  PrometheusScrape p = col.CollectPrometheus(util::Context::Background());
  EXPECT_TRUE(p.Available);
  EXPECT_EQ(p.Text.size(), util::kBodyCap - 30);
  EXPECT_EQ(p.Text.back(), '\n');
  EXPECT_EQ(p.Text.find("98765"), std::string::npos);
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_EQ(p.Errors[0].source, "nginx.prometheus");
  EXPECT_EQ(p.Errors[0].message,
            "body cut at 33554432 bytes (the size limit); the incomplete last line was dropped");

  // Cut right after a line feed: nothing to drop, the cut is still reported.
  body.resize(util::kBodyCap - sample.size());
  body += sample + sample;
  srv.Set("/metrics", {.status = 200, .body = body});
  PrometheusScrape q = col.CollectPrometheus(util::Context::Background());
  EXPECT_EQ(q.Text.size(), util::kBodyCap);
  EXPECT_EQ(q.Text.substr(q.Text.size() - sample.size()), sample);
  ASSERT_EQ(q.Errors.size(), 1u);
  EXPECT_EQ(q.Errors[0].message, "body cut at 33554432 bytes (the size limit)");

  // A body of exactly the cap is whole: no cut, no error.
  body.resize(util::kBodyCap);
  srv.Set("/metrics", {.status = 200, .body = body});
  PrometheusScrape whole = col.CollectPrometheus(util::Context::Background());
  EXPECT_EQ(whole.Text, body);
  EXPECT_TRUE(whole.Errors.empty());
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
