// The access log routes of the built agent over real HTTP: real nginx log
// lines (tests/fixtures/logs, made by make-fixtures.sh), hand-made edge
// cases, GeoIP through the real mmdblookup and MaxMind's test databases,
// and log paths that are not plain files.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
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

// Fixture paths are built from the GW_SOURCE_DIR macro, not from the directory the test runs in.
const std::string kFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/logs";
const std::string kBase = "/gatewarden/api/v1/nginx/logs";

// Agent settings: the access log at path, GeoIP from MaxMind's test
// databases (or none), a fallback country of XX.
std::string yaml(const std::string& path, bool geo, const std::string& extra = "") {
  // extra goes last, after the access log settings; Parameters uses it to pass an indented
  // recentLimit line.
  return GeoipTestYaml(geo) + AccessLogYaml(path) + extra;
}

// Only configYaml is set; every other option keeps its default, and GeoIP stays off unless geo is
// true.
AgentOptions withLog(const std::string& path, bool geo = false, const std::string& extra = "") {
  AgentOptions o;
  o.configYaml = yaml(path, geo, extra);
  return o;
}

// A count object becomes a std::map, which sorts its keys, so comparisons ignore the order the
// agent wrote them in; each value's number text goes through std::stoll, which throws on
// non-numeric text.
std::map<std::string, int64_t> counts(const json::Value& obj) {
  std::map<std::string, int64_t> m;
  for (const auto& [k, v] : obj.as_object()) m[k] = std::stoll(v.number_text());
  return m;
}

// Unlike counts, rows keep the order the agent sent them in, so a comparison also checks the
// ranking; the expected list in SummaryOfRealNginxLinesWithGeoIP puts equal counts in key order.
std::vector<std::pair<std::string, int64_t>> top(const json::Value& arr) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& row : arr.as_array()) out.emplace_back(row.get("key").as_string(), std::stoll(row.get("count").number_text()));
  return out;
}

TEST(LogsAccessAPI, SummaryOfRealNginxLinesWithGeoIP) {
  Agent agent(withLog(kFixtures + "/access.jsonl", true));
  json::Value s = GetDoc(agent, kBase + "/summary");
  EXPECT_EQ(s.get("schema").as_string(), "quorix.gatewarden.logs.nginx.summary.v1");
  EXPECT_EQ(s.get("file").get("path").as_string(), kFixtures + "/access.jsonl");
  EXPECT_TRUE(s.get("file").get("exists").as_bool());
  // With no limit in the query, all 40 fixture lines are analyzed.
  EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "40");
  // Twice the same requests: with the engine blocking (403s), then detecting only.
  EXPECT_EQ(counts(s.get("statusClasses")), (std::map<std::string, int64_t>{{"2xx", 26}, {"4xx", 12}, {"5xx", 2}}));
  // Both the class and the method counts add up to 40, so each event lands in exactly one key of
  // each map.
  EXPECT_EQ(counts(s.get("methods")), (std::map<std::string, int64_t>{{"GET", 36}, {"POST", 4}}));
  // Only four events carry a cache status; events without one add no key.
  EXPECT_EQ(counts(s.get("cacheStatuses")), (std::map<std::string, int64_t>{{"HIT", 3}, {"MISS", 1}}));
  // Addresses nginx took from X-Forwarded-For, looked up in the test databases;
  // loopback and private ones have no entry and keep the fallback country.
  EXPECT_EQ(counts(s.get("countries")), (std::map<std::string, int64_t>{{"SE", 2}, {"US", 2}, {"XX", 36}}));
  // ASN keys join the number and the organization name; only the four public-address events have
  // one.
  EXPECT_EQ(counts(s.get("asn")), (std::map<std::string, int64_t>{{"209 Unknown", 2}, {"29518 Bredband2 AB", 2}}));
  // The four counts add up to the 40 events.
  EXPECT_EQ(top(s.get("topIps")), (std::vector<std::pair<std::string, int64_t>>{
                                      {"127.0.0.1", 34}, {"10.0.0.7", 2}, {"216.160.83.56", 2}, {"89.160.20.112", 2}}));
  std::vector<std::pair<std::string, int64_t>> agents = top(s.get("topUserAgents"));
  ASSERT_EQ(agents.size(), 4u) << s.get("topUserAgents").as_array().size();
  EXPECT_EQ(agents[0], (std::pair<std::string, int64_t>{"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", 34}));
  // The other three agents share the remaining six events, so with the second at 2 all three are
  // tied; only its count is checked, not which agent ranks second.
  EXPECT_EQ(agents[1].second, 2);
  EXPECT_EQ(s.get("slowRequests").number_text(), "2");
  EXPECT_EQ(s.get("upstreamErrors").number_text(), "2");
  // Without a recent parameter the summary has no recent key at all.
  EXPECT_EQ(s.find("recent"), nullptr);
}

TEST(LogsAccessAPI, PagesStepThroughTheWindowFromTheNewest) {
  Agent agent(withLog(kFixtures + "/access.jsonl", true));
  std::vector<std::string> lines;
  {
    std::string all = ReadFile(kFixtures + "/access.jsonl");
    // Splits on newlines; a last line without a trailing newline would not be collected.
    for (std::size_t p = 0, nl; (nl = all.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(all.substr(p, nl - p));
  }
  ASSERT_EQ(lines.size(), 40u);

  std::vector<std::string> seen;  // request ids, newest first
  // With 40 events and a limit of 15 the pages hold 15, 15 and 10, so hasNext must turn false on
  // the third.
  std::string target = kBase + "/page?limit=15";
  for (int page = 0; page < 3; ++page) {
    json::Value d = GetDoc(agent, target);
    EXPECT_EQ(d.get("schema").as_string(), "quorix.gatewarden.logs.nginx.page.v1");
    const json::Value& info = d.get("page");
    // The total counts the whole window on every page, not just what is left after the cursor.
    EXPECT_EQ(info.get("totalAvailableInWindow").number_text(), "40");
    EXPECT_EQ(info.get("note").as_string(),
              "server-side pagination over bounded tail read window; UI must not request the whole log");
    for (const auto& e : d.get("events").as_array()) seen.push_back(e.get("request_id").as_string());
    EXPECT_EQ(d.get("count").number_text(), info.get("returned").number_text());
    if (!info.get("hasNext").as_bool()) {
      EXPECT_EQ(page, 2);
      EXPECT_EQ(info.find("nextOffset"), nullptr);
      break;
    }
    // nextOffset goes back as cursor; Parameters shows a cursor is taken as the offset when no
    // offset is given.
    target = kBase + "/page?limit=15&cursor=" + info.get("nextOffset").number_text();
  }
  ASSERT_EQ(seen.size(), 40u);
  // Pages run newest first, so seen[i] must come from lines[39 - i]; seen[0] is the file's last
  // line.
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_NE(lines[39 - i].find("\"request_id\":\"" + seen[i] + "\""), std::string::npos) << i;
  }

  // An event with its GeoIP data, as a page shows it.
  json::Value d = GetDoc(agent, kBase + "/recent?limit=1&offset=2");
  const json::Value& e = d.get("events").as_array().at(0);
  // offset=2 picks the third-newest event; remote_addr is the forwarded public address while
  // realip stays loopback, and the GeoIP data matches the public one.
  EXPECT_EQ(e.get("remote_addr").as_string(), "89.160.20.112");
  EXPECT_EQ(e.get("realip").as_string(), "127.0.0.1");
  EXPECT_EQ(e.get("request_uri").as_string(), "/api/items?page=3");
  EXPECT_EQ(e.get("geoip").get("country_code").as_string(), "SE");
  EXPECT_EQ(e.get("geoip").get("city").as_string(), "Linköping");
  EXPECT_EQ(e.get("geoip").get("asn").number_text(), "29518");
  EXPECT_EQ(e.get("geoip").get("source").as_string(), "local_mmdb");
  // raw keeps the log line's own fields; the newest events come from the detection-only run.
  EXPECT_EQ(e.get("raw").get("waf_engine").as_string(), "DetectionOnly");
}

TEST(LogsAccessAPI, Parameters) {
  // recentLimit 7 becomes the limit when the query gives none or an unreadable one.
  Agent agent(withLog(kFixtures + "/access.jsonl", false, "    recentLimit: 7\n"));
  struct Case {
    std::string query;
    std::string limit, offset, returned;
  };
  // Traces: " 7 " is decoded and read as 7, and offset 38 of 40 leaves 2; 5000 is cut to 200,
  // still returning all 40; an offset beats a cursor; a negative offset becomes 0; offset 99 is
  // echoed but returns nothing.
  const std::vector<Case> cases = {
      {"", "7", "0", "7"},                      // RecentLimit
      {"?limit=abc", "7", "0", "7"},            //
      {"?limit=%207%20&offset=38", "7", "38", "2"},
      {"?limit=5000", "200", "0", "40"},        // the collector's cap
      {"?limit=3&cursor=20", "3", "20", "3"},   //
      {"?limit=3&offset=10&cursor=20", "3", "10", "3"},
      {"?limit=3&offset=-4", "3", "0", "3"},
      {"?limit=3&offset=99", "3", "99", "0"},
  };
  for (const auto& c : cases) {
    // Each case is checked on both routes with the same expectations.
    for (const char* route : {"/page", "/recent"}) {
      json::Value d = GetDoc(agent, kBase + route + c.query);
      const json::Value& p = d.get("page");
      EXPECT_EQ(p.get("limit").number_text(), c.limit) << route << c.query;
      EXPECT_EQ(p.get("offset").number_text(), c.offset) << route << c.query;
      EXPECT_EQ(p.get("returned").number_text(), c.returned) << route << c.query;
      EXPECT_TRUE(d.get("events").is_array()) << route << c.query;
    }
  }
  // recent and page are the same document.
  EXPECT_EQ(agent.Get(kBase + "/recent?limit=4&offset=3").body, agent.Get(kBase + "/page?limit=4&offset=3").body);

  // The summary's recent list: only for 1, true or yes; limit counts events.
  EXPECT_EQ(GetDoc(agent, kBase + "/summary?recent=TRUE").get("recent").as_array().size(), 7u);
  // TRUE above shows the check ignores case; on is not accepted, so the key is absent.
  EXPECT_EQ(GetDoc(agent, kBase + "/summary?recent=on").find("recent"), nullptr);
  json::Value s = GetDoc(agent, kBase + "/summary?recent=yes&limit=3");
  // Here limit caps the events analyzed as well as the recent list.
  EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "3");
  EXPECT_EQ(s.get("recent").as_array().size(), 3u);
  // A limit above the 40 lines still analyzes just the 40 that exist.
  EXPECT_EQ(GetDoc(agent, kBase + "/summary?limit=900").get("eventsAnalyzed").number_text(), "40");

  for (const char* route : {"/page", "/recent", "/summary"}) {
    // Every route answers a POST with 405 and the same fixed JSON body.
    HttpResponse r = agent.Post(kBase + route);
    EXPECT_EQ(r.status, 405) << route;
    EXPECT_EQ(r.body, "{\n  \"error\": \"read-only API\"\n}\n") << route;
  }
}

TEST(LogsAccessAPI, HandMadeEdgeLines) {
  // GeoIP is off here, so located events get the fallback country.
  Agent agent(withLog(kFixtures + "/access-edge.jsonl"));
  json::Value d = GetDoc(agent, kBase + "/page");
  // Text, arrays, trailing text and a cut-off object are skipped.
  ASSERT_EQ(d.get("count").number_text(), "6");
  const json::Array& ev = d.get("events").as_array();
  // Events are newest first, so ev[0] is the last line the parser kept.
  EXPECT_EQ(ev[0].get("request_uri").as_string(), "/spaces");
  EXPECT_EQ(ev[0].get("status").number_text(), "304");
  EXPECT_EQ(ev[1].get("remote_addr").as_string(), "89.160.20.112");  // empty remote_addr: realip, not client_ip
  EXPECT_EQ(ev[1].get("request_time").number_text(), "1.5");
  EXPECT_EQ(ev[2].get("geoip").get("source").as_string(), "invalid_or_empty_ip");  // address with a port
  EXPECT_EQ(ev[3].get("remote_addr").as_string(), "-");
  EXPECT_EQ(ev[3].find("request_time"), nullptr);  // "-" reads as 0, which is left out
  // With no usable address the geoip object has a single key.
  EXPECT_EQ(ev[3].get("geoip").as_object().size(), 1u);
  EXPECT_EQ(ev[4].get("user_agent").as_string(), "bot\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd(");  // bad bytes: U+FFFD
  EXPECT_EQ(ev[5].get("ts").as_string(), "2024-05-01T10:15:42+02:00");
  EXPECT_EQ(ev[5].get("remote_addr").as_string(), "198.51.100.22");
  EXPECT_EQ(ev[5].get("method").as_string(), "GET");
  EXPECT_EQ(ev[5].get("request_uri").as_string(), "/crlf");
  EXPECT_EQ(ev[5].get("status").number_text(), "404");
  EXPECT_EQ(ev[5].get("request_time").number_text(), "0.25");
  EXPECT_EQ(ev[5].get("msec").as_string(), "1.714551342125e+09");
  EXPECT_EQ(ev[5].get("geoip").get("country_code").as_string(), "XX");

  json::Value s = GetDoc(agent, kBase + "/summary");
  EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "6");
  // Of the six kept events one counts as an upstream error and one as slow; none carries a cache
  // status, so that map is empty.
  EXPECT_EQ(s.get("upstreamErrors").number_text(), "1");
  EXPECT_EQ(s.get("slowRequests").number_text(), "1");
  EXPECT_EQ(counts(s.get("cacheStatuses")), (std::map<std::string, int64_t>{}));
}

TEST(LogsAccessAPI, PrettyPrintedObjectsAreFoundByBraces) {
  // Pretty-printed objects span several lines and are found by matching braces; the braces inside
  // "/pretty/{one}" sit in a string and do not split the object.
  Agent agent(withLog(kFixtures + "/access-pretty.json"));
  json::Value d = GetDoc(agent, kBase + "/page");
  ASSERT_EQ(d.get("count").number_text(), "2") << d.get("events").as_array().size();
  // Newest first: the file's second object comes back first.
  EXPECT_EQ(d.get("events").as_array()[0].get("request_uri").as_string(), "/pretty/two");
  EXPECT_EQ(d.get("events").as_array()[1].get("request_uri").as_string(), "/pretty/{one}");
}

TEST(LogsAccessAPI, LogsThatAreNotRead) {
  TempDir d;
  const std::string fifo = d.path() + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name;
    AgentOptions opts;
    bool exists, enabled;
    std::vector<std::string> errors;
  };
  // The environment switch turns analytics off even though the configured log exists.
  AgentOptions disabled = withLog(kFixtures + "/access.jsonl");
  disabled.env = {{"GATEWARDEN_ACCESS_LOG_ANALYTICS", "false"}};
  // A missing file and a directory both read as not existing and report no error; only the FIFO is
  // an existing path that yields an error.
  const std::vector<Case> cases = {
      {"missing", withLog(d.path() + "/none.jsonl"), false, true, {}},
      {"directory", withLog(d.path()), false, true, {}},
      {"disabled", disabled, true, false, {}},
      // A FIFO in the log's place is reported, never waited on.
      {"fifo", withLog(fifo), true, true, {"read " + fifo + ": not a regular file"}},
  };
  for (const auto& c : cases) {
    Agent agent(c.opts);
    json::Value p = GetDoc(agent, kBase + "/page?limit=9&offset=4");
    EXPECT_EQ(p.get("file").get("exists").as_bool(), c.exists) << c.name;
    EXPECT_EQ(p.get("file").get("enabled").as_bool(), c.enabled) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : p.get("file").get("errors").as_array()) {
      EXPECT_EQ(e.get("source").as_string(), "logs.nginx");
      errors.push_back(e.get("message").as_string());
    }
    EXPECT_EQ(errors, c.errors) << c.name;
    // events is null here, not the empty array a readable empty file gives in
    // RotatedAndTruncatedLogsAreReadAsTheyStand.
    EXPECT_TRUE(p.get("events").is_null()) << c.name;
    EXPECT_EQ(p.get("count").number_text(), "0");
    // limit and offset are echoed back even though nothing was read.
    EXPECT_EQ(p.get("page").get("limit").number_text(), "9");
    EXPECT_EQ(p.get("page").get("offset").number_text(), "4");
    // This note differs from the one a page read from a file carries.
    EXPECT_EQ(p.get("page").get("note").as_string(), "bounded tail window; request more pages with nextOffset");

    json::Value s = GetDoc(agent, kBase + "/summary");
    EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "0") << c.name;
    EXPECT_TRUE(s.get("statusClasses").as_object().empty());
    EXPECT_TRUE(s.get("topIps").is_array() && s.get("topIps").as_array().empty());
  }
}

TEST(LogsAccessAPI, RotatedAndTruncatedLogsAreReadAsTheyStand) {
  TempDir d;
  // A copy in a TempDir, so truncating it leaves the fixture untouched.
  const std::string path = d.Write("access.jsonl", ReadFile(kFixtures + "/access.jsonl"));
  Agent agent(withLog(path));
  EXPECT_EQ(GetDoc(agent, kBase + "/summary").get("eventsAnalyzed").number_text(), "40");
  // The file is emptied in place while the same agent keeps running.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  json::Value empty = GetDoc(agent, kBase + "/page");
  EXPECT_EQ(empty.get("file").get("sizeBytes").number_text(), "0");
  EXPECT_TRUE(empty.get("events").is_array() && empty.get("events").as_array().empty());
  // Rewritten with one new line; reading it back shows nothing from the earlier 40 events carries
  // over.
  d.Write("access.jsonl", "{\"remote_addr\":\"192.0.2.1\",\"status\":201}\n");
  json::Value one = GetDoc(agent, kBase + "/page");
  ASSERT_EQ(one.get("count").number_text(), "1");
  EXPECT_EQ(one.get("events").as_array()[0].get("status").number_text(), "201");
}

}  // namespace
