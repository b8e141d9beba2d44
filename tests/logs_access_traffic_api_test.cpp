// The traffic document of the access window, through the built agent over
// real HTTP: the same traffic logged at once as JSON, combined and a custom
// log_format (tests/fixtures/access-formats) gives the same figures for what
// every log carries; filters narrow it; bad parameters answer 400 naming the
// parameter; GeoIP countries come from MaxMind's test databases.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/agent_config.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kTraffic = "/gatewarden/api/v1/nginx/logs/traffic";

// The keys of a top list's items in order, with their counts.
std::vector<std::string> items(const json::Value& top) {
  std::vector<std::string> out;
  for (const auto& i : top.get("items").as_array())
    out.push_back(i.get("key").as_string() + "=" + i.get("count").number_text());
  return out;
}

TEST(LogsAccessTraffic, EveryFormatGivesTheSameFiguresForWhatItCarries) {
  Agent jsonAgent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  Agent combined(AccessLogAgent(kAccessFormatsFixtures + "/access.combined.log", "combined"));
  Agent custom(AccessLogAgent(kAccessFormatsFixtures + "/access.custom.log", FixtureCustomFormat()));

  const std::string all = kTraffic + "?top=100";
  json::Value j = GetDoc(jsonAgent, all);
  json::Value c = GetDoc(combined, all);
  json::Value u = GetDoc(custom, all);
  EXPECT_EQ(j.get("schema").as_string(), "quorix.gatewarden.nginx.traffic.v1");
  EXPECT_EQ(j.get("eventsScanned").number_text(), "16");
  EXPECT_EQ(j.get("totals").get("requests").number_text(), "16");
  EXPECT_EQ(j.find("unmatchedLines"), nullptr);
  EXPECT_EQ(c.get("unmatchedLines").number_text(), "0");
  // The JSON log writes $time_iso8601 to the second, as the text formats do.
  EXPECT_EQ(j.get("span").get("first").as_string(), "2026-12-16T23:54:08Z");

  for (const json::Value* t : {&c, &u}) {
    for (const char* k : {"eventsScanned", "span", "totals", "statusClasses", "statusCodes", "series"})
      EXPECT_EQ(t->get(k), j.get(k)) << k;
    for (const char* k : {"clients", "userAgents", "referrers"}) EXPECT_EQ(t->get(k), j.get(k)) << k;
  }
  // What only the custom format and the JSON log carry.
  for (const char* k : {"hosts", "cacheStatuses", "requestTime", "upstreamTime"}) EXPECT_EQ(u.get(k), j.get(k)) << k;
  // Where nginx parsed the request line (all but its 400s: the JSON log has
  // no request_uri for those, the text logs keep the line as sent), the
  // paths and methods are the same in every log.
  const std::string parsed = all + "&status=2xx,3xx,404,5xx";
  json::Value jp = GetDoc(jsonAgent, parsed);
  json::Value up = GetDoc(custom, parsed);
  for (const char* k : {"paths", "methods", "slowestPaths"}) EXPECT_EQ(up.get(k), jp.get(k)) << k;
  EXPECT_EQ(GetDoc(combined, parsed).get("paths"), jp.get("paths"));
  EXPECT_FALSE(jp.get("slowestPaths").as_array().empty());
  EXPECT_TRUE(c.get("requestTime").is_null()) << "combined carries no request time";
  EXPECT_EQ(items(u.get("cacheStatuses")), (std::vector<std::string>{"HIT=1", "MISS=1"}));
  // The upstream 502 tried two peers: its upstream time is their sum.
  EXPECT_NE(u.get("upstreamTime").get("count").number_text(), "0");

  // The series sums to the requests.
  int64_t sum = 0;
  for (const auto& p : j.get("series").get("points").as_array())
    for (const char* k : {"1xx", "2xx", "3xx", "4xx", "5xx"}) sum += std::stoll(p.get(k).number_text());
  EXPECT_EQ(sum, 16);
}

TEST(LogsAccessTraffic, FiltersNarrowEveryFigure) {
  Agent custom(AccessLogAgent(kAccessFormatsFixtures + "/access.custom.log", FixtureCustomFormat()));
  json::Value all = GetDoc(custom, kTraffic);
  json::Value errors = GetDoc(custom, kTraffic + "?status=4xx,502");
  const auto& classes = all.get("statusClasses");
  const int64_t want = std::stoll(classes.get("4xx").number_text()) + std::stoll(classes.get("5xx").number_text());
  EXPECT_EQ(errors.get("totals").get("requests").number_text(), std::to_string(want));
  EXPECT_EQ(errors.get("eventsScanned").number_text(), "16");
  EXPECT_EQ(errors.get("statusClasses").find("2xx"), nullptr);
  EXPECT_EQ(errors.get("query").get("status").as_string(), "4xx,502");

  json::Value missing = GetDoc(custom, kTraffic + "?path=/missing&status=404");
  for (const auto& i : missing.get("paths").get("items").as_array())
    EXPECT_EQ(i.get("key").as_string().rfind("/missing", 0), 0u) << i.get("key").as_string();
  EXPECT_NE(missing.get("totals").get("requests").number_text(), "0");

  json::Value nobody = GetDoc(custom, kTraffic + "?client=192.0.2.1");
  EXPECT_EQ(nobody.get("totals").get("requests").number_text(), "0");
  EXPECT_TRUE(nobody.get("span").get("first").as_string().empty());
  EXPECT_TRUE(nobody.get("series").get("points").as_array().empty());

  // A time range: the first second only, given as RFC 3339 and as Unix
  // seconds (2026-12-16T23:54:08Z).
  json::Value first = GetDoc(custom, kTraffic + "?from=2026-12-16T23:54:08Z&to=2026-12-16T23:54:08Z");
  json::Value firstEpoch = GetDoc(custom, kTraffic + "?from=1797465248&to=1797465248.999");
  EXPECT_EQ(first.get("totals").get("requests"), firstEpoch.get("totals").get("requests"));
  EXPECT_EQ(first.get("totals").get("bytes"), firstEpoch.get("totals").get("bytes"));
  // Rates of a range are per second of the range.
  EXPECT_NEAR(firstEpoch.get("totals").get("requestsPerSecond").as_double(),
              firstEpoch.get("totals").get("requests").as_double() / 0.999, 1e-5);
  EXPECT_EQ(first.get("span").get("last").as_string(), "2026-12-16T23:54:08Z");
  EXPECT_NE(first.get("totals").get("requests").number_text(), "0");
  EXPECT_NE(first.get("totals").get("requests"), all.get("totals").get("requests"));
}

TEST(LogsAccessTraffic, BadParametersAnswer400NamingTheParameter) {
  Agent agent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  struct Case {
    std::string query, param;
  };
  for (const Case& c : std::vector<Case>{{"status=6xx", "status"},
                                         {"status=abc", "status"},
                                         {"status=2xx,,", "status"},
                                         {"status=99", "status"},
                                         {"from=yesterday", "from"},
                                         {"to=2026-13-01T00:00:00Z", "to"},
                                         {"from=2026-12-17T00:00:00Z&to=2026-12-16T00:00:00Z", "to"},
                                         {"top=0", "top"},
                                         {"top=-3", "top"},
                                         {"top=ten", "top"},
                                         {"path=/" + std::string(3000, 'a'), "path"}}) {
    HttpResponse r = agent.Get(kTraffic + "?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query << "\n" << r.body;
    json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
    ASSERT_FALSE(p.err) << r.body;
    EXPECT_EQ(p.value.get("parameter").as_string(), c.param) << c.query;
    EXPECT_FALSE(p.value.get("error").as_string().empty());
  }
  // A top beyond the cap is the cap, not an error.
  EXPECT_EQ(GetDoc(agent, kTraffic + "?top=5000").get("query").get("top").number_text(), "100");
}

// The walk is bound to the request: past its deadline the document holds
// what was counted by then and says it was cut.
TEST(LogsAccessTraffic, TheRequestsDeadlineCutsTheWalk) {
  TempDir dir;
  const std::string path = dir.path() + "/access.log";
  constexpr int kLines = 300000;
  {
    std::ofstream f(path);
    for (int i = 0; i < kLines; ++i)
      f << "10.0.0." << i % 200 << " - - [16/Dec/2026:23:54:08 +0000] \"GET /p" << i << " HTTP/1.1\" 200 5 \"-\" \"ua\"\n";
  }
  AgentOptions o = AccessLogAgent(path, "combined");
  o.configYaml = "server:\n  requestTimeout: 1ms\n" + o.configYaml + "    maxReadBytes: 100000000\n";
  Agent agent(o);
  json::Value d = GetDoc(agent, kTraffic);
  EXPECT_LT(std::stoll(d.get("eventsScanned").number_text()), kLines);
  EXPECT_EQ(d.get("unmatchedLines").number_text(), "0") << "a cut walk still says what it met";
  ASSERT_NE(d.get("file").find("errors"), nullptr) << "the document says it was cut";
  EXPECT_NE(d.get("file").get("errors").as_array().at(0).get("message").as_string().find("cut short"),
            std::string::npos);
}

TEST(LogsAccessTraffic, ALogThatIsNotThereIsNoError) {
  TempDir dir;
  Agent agent(AccessLogAgent(dir.path() + "/none.log", ""));
  json::Value d = GetDoc(agent, kTraffic);
  EXPECT_FALSE(d.get("file").get("exists").as_bool());
  EXPECT_EQ(d.get("totals").get("requests").number_text(), "0");
}

TEST(LogsAccessTraffic, CountriesFromGeoIP) {
  const std::string geoip = GeoipTestYaml(true);
  TempDir dir;
  const std::string path = dir.path() + "/access.log";
  {
    std::ofstream f(path);
    // In the test databases 216.160.83.56 is US and 89.160.20.112 SE; the
    // loopback address has no entry (the fallback country).
    for (const char* a : {"216.160.83.56", "216.160.83.56", "89.160.20.112", "89.160.20.112", "127.0.0.1"})
      f << "{\"time\":\"2026-12-16T23:54:08+00:00\",\"remote_addr\":\"" << a
        << "\",\"status\":200,\"body_bytes_sent\":10,\"request_uri\":\"/\"}\n";
  }
  Agent agent(AccessLogAgent(path, "", geoip));
  json::Value d = GetDoc(agent, kTraffic);
  ASSERT_NE(d.find("countries"), nullptr) << "GeoIP answers";
  EXPECT_EQ(items(d.get("countries")), (std::vector<std::string>{"SE=2", "US=2", "XX=1"}));

  // Without a database there is no countries list.
  Agent noGeo(AccessLogAgent(path, ""));
  EXPECT_EQ(GetDoc(noGeo, kTraffic).find("countries"), nullptr);
}

}  // namespace
