// Paging from the newest end, top lists, and the access log's page and
// summary documents read from real files.
#include "internal/collectors/logs/page.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;

// Each object's n field is its index, so index 0 is the oldest and page order can be read off as
// plain numbers.
std::vector<json::Value> numbered(int count) {
  std::vector<json::Value> v;
  for (int i = 0; i < count; ++i) {
    json::Object o;
    o.set("n", json::Value::Number(i));
    v.emplace_back(std::move(o));
  }
  return v;
}

// Reads each object's n back with as_double so pages compare against the double vectors in the
// cases.
std::vector<double> ns(const std::vector<json::Value>& objs) {
  std::vector<double> out;
  for (const auto& o : objs) out.push_back(o.get("n").as_double());
  return out;
}

TEST(SelectNewestPage, SevenObjects) {
  struct Case {
    int64_t n, offset;
    std::vector<double> page;
    int64_t next, prev;
    bool hasNext, hasPrev;
  };
  // With seven items and n 3, offset 0 takes positions 6, 5 and 4 and points next at 3; offset 6
  // leaves one item, so returned is 1 and prevOffset is 6-3=3.
  const std::vector<Case> cases = {
      {3, 0, {6, 5, 4}, 3, 0, true, false},
      {3, 3, {3, 2, 1}, 6, 0, true, true},
      {3, 6, {0}, 0, 3, false, true},
      {3, 7, {}, 0, 4, false, true},
      {3, 9, {}, 0, 6, false, true},
      {3, 2, {4, 3, 2}, 5, 0, true, true},  // prevOffset 2-3 < 0: omitted, hasPrev still true
      {10, 0, {6, 5, 4, 3, 2, 1, 0}, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    ObjectPage p = selectNewestPage(numbered(7), c.n, c.offset);
    EXPECT_EQ(ns(p.objects), c.page) << c.n << "/" << c.offset;
    // The whole PageInfo is compared, so totalAvailableInWindow must stay 7 for every offset, even
    // past the end.
    EXPECT_EQ(p.page, (PageInfo{c.n, c.offset, static_cast<int64_t>(c.page.size()), c.next, c.prev, c.hasNext,
                                c.hasPrev, 7, "newest_first", kAccessPageNote}))
        << c.n << "/" << c.offset;
  }
  // An empty window keeps limit and offset as given and reports nothing returned and no
  // neighbours.
  ObjectPage empty = selectNewestPage({}, 5, 0);
  EXPECT_TRUE(empty.objects.empty());
  EXPECT_EQ(empty.page, (PageInfo{5, 0, 0, 0, 0, false, false, 0, "newest_first", kAccessPageNote}));
}

// Following nextOffset from 0 with page size 4 over 11 items reads offsets 0, 4 and 8; the last
// page returns 3 and clears hasNext, so each item is seen once.
TEST(SelectNewestPage, NextOffsetVisitsEveryObjectOnce) {
  std::vector<double> seen;
  int64_t offset = 0;
  for (;;) {
    ObjectPage p = selectNewestPage(numbered(11), 4, offset);
    for (double n : ns(p.objects)) seen.push_back(n);
    if (!p.page.hasNext) break;
    offset = p.page.nextOffset;
  }
  EXPECT_EQ(seen, (std::vector<double>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(PageInfoJSON, OmitsZeroOffsetsOnly) {
  // unreadPage leaves nextOffset and prevOffset at 0, so OmitEmpty drops both keys, while offset,
  // returned and the total, also 0, are still written because they carry no OmitEmpty.
  EXPECT_EQ(json::Encode(unreadPage(50, 0)).value(),
            "{\n"
            "  \"limit\": 50,\n"
            "  \"offset\": 0,\n"
            "  \"returned\": 0,\n"
            "  \"hasNext\": false,\n"
            "  \"hasPrev\": false,\n"
            "  \"totalAvailableInWindow\": 0,\n"
            "  \"order\": \"newest_first\",\n"
            "  \"note\": \"bounded tail window; request more pages with nextOffset\"\n"
            "}\n");
}

TEST(PageSize, RequestThenRecentLimitThenFifty) {
  struct Case {
    int64_t limit, recentLimit, want;
  };
  // The cases cover each branch: a valid limit wins, a limit over 200 is capped, a non-positive
  // limit falls to recentLimit (capped too, as -3 with 300 gives 200), and with neither the page
  // size is 50.
  for (const Case& c : std::vector<Case>{{7, 200, 7}, {500, 200, 200}, {0, 120, 120}, {-3, 300, 200},
                                         {0, 0, 50}, {0, -1, 50}, {1, 0, 1}}) {
    EXPECT_EQ(pageSize(c.limit, c.recentLimit), c.want) << c.limit << "/" << c.recentLimit;
  }
  EXPECT_EQ(pageOffset(-4), 0);
  EXPECT_EQ(pageOffset(12), 12);
}

TEST(TopN, CountThenKeyAndNoEmptyKey) {
  // The empty key has the highest count yet never appears, and a and b tie at 3.
  Counts c{{"b", 3}, {"a", 3}, {"c", 5}, {"", 9}, {"d", 1}};
  EXPECT_EQ(topN(c, 10), (std::vector<TopItem>{{"c", 5}, {"a", 3}, {"b", 3}, {"d", 1}}));
  // With n 2 the tie is cut by key order, so b is dropped and a is kept.
  EXPECT_EQ(topN(c, 2), (std::vector<TopItem>{{"c", 5}, {"a", 3}}));
  // n 0 keeps nothing even though rows exist.
  EXPECT_TRUE(topN(c, 0).empty());
  EXPECT_TRUE(topN({}, 10).empty());
}

// Only 100-599 are classes: a request never answered (0) and what no HTTP
// response has are counted apart.
TEST(StatusClass, Boundaries) {
  struct Case {
    int64_t status;
    const char* want;
  };
  // Each class edge is checked, and both int64 extremes must land in other as well.
  const std::vector<Case> cases = {
      {0, "other"},   {-1, "other"},  {9, "other"},   {99, "other"},  {100, "1xx"},
      {199, "1xx"},   {200, "2xx"},   {299, "2xx"},   {300, "3xx"},   {399, "3xx"},
      {400, "4xx"},   {499, "4xx"},   {500, "5xx"},   {599, "5xx"},   {600, "other"},
      {999, "other"}, {INT64_MAX, "other"},           {INT64_MIN, "other"},
  };
  for (const Case& c : cases) EXPECT_STREQ(statusClass(c.status), c.want) << c.status;
}

// A collector over one access log file; GeoIP without databases.
struct AccessFile {
  TempDir dir;
  config::LogsConfig logs;
  config::GeoIPConfig geo;
  explicit AccessFile(const std::string& content) {
    logs.AccessLogAnalytics.Path = dir.Write("access.jsonl", content);
    // All three database paths name a file that is never written, so no GeoIP database is found.
    geo.CountryDB = geo.CityDB = geo.ASNDB = dir.path() + "/none.mmdb";
    geo.Fallback.CountryCode = "";  // no country counted unless the test sets one
  }
  // A new reader per call picks up config changed after construction, which the tests below rely
  // on when they change RecentLimit or Enabled.
  AccessLog reader() const { return AccessLog(logs.AccessLogAnalytics, geo); }
};

std::string accessLines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // Addresses cycle over 250 hosts, and n records the line index so a test can tell which lines
    // a page or summary held.
    s += R"({"remote_addr":"192.0.2.)" + std::to_string(i % 250) + R"(","status":200,"method":"GET","n":)" +
         std::to_string(i) + "}\n";
  }
  return s;
}

TEST(NginxPage, PagesFromTheNewest) {
  AccessFile log(accessLines(7));
  const util::Context ctx = util::Context::Background();
  // Offset 6 with page size 3 over seven lines leaves only the oldest line, n 0, with prevOffset
  // 6-3=3 and no next page.
  NginxAccessPage p = log.reader().page(ctx, 3, 6);
  ASSERT_TRUE(p.events);
  ASSERT_EQ(p.count, 1);
  EXPECT_EQ(p.events->at(0).raw.get("n").as_double(), 0);
  EXPECT_EQ(p.page, (PageInfo{3, 6, 1, 0, 3, false, true, 7, "newest_first", kAccessPageNote}));

  // A limit above the cap gives 200; 0 gives RecentLimit; a negative offset 0.
  EXPECT_EQ(log.reader().page(ctx, 500, 0).page.limit, 200);
  AccessFile small(accessLines(7));
  small.logs.AccessLogAnalytics.RecentLimit = 4;
  // Limit 0 takes RecentLimit 4 and offset -2 becomes 0, so the four newest of the seven lines
  // come back.
  NginxAccessPage d = small.reader().page(ctx, 0, -2);
  EXPECT_EQ(d.page.limit, 4);
  EXPECT_EQ(d.page.offset, 0);
  EXPECT_EQ(d.count, 4);
  small.logs.AccessLogAnalytics.RecentLimit = 0;
  EXPECT_EQ(small.reader().page(ctx, 0, 0).page.limit, 50);

  // Beyond the end: an empty list, not null.
  NginxAccessPage beyond = log.reader().page(ctx, 3, 7);
  ASSERT_TRUE(beyond.events);
  EXPECT_TRUE(beyond.events->empty());
  const std::string doc = json::Encode(beyond).value();
  EXPECT_EQ(doc.substr(doc.size() - 17), "  \"events\": []\n}\n");
}

TEST(NginxPage, UnreadLogGivesNullEvents) {
  AccessFile log(accessLines(3));
  // With analytics disabled the file is not read, so the page block equals unreadPage with 10 and
  // 2 as requested, and events stays null.
  log.logs.AccessLogAnalytics.Enabled = false;
  NginxAccessPage p = log.reader().page(util::Context::Background(), 10, 2);
  EXPECT_FALSE(p.events);
  EXPECT_EQ(p.count, 0);
  EXPECT_FALSE(p.file.enabled);
  EXPECT_EQ(p.page, unreadPage(10, 2));
  EXPECT_NE(json::Encode(p).value().find("\"events\": null"), std::string::npos);
}

TEST(NginxSummary, CountsTheNewestEvents) {
  // The lines carry status as a number or a string, a missing status, an empty address, a
  // realip-only line, and one line that does not parse and is not among the five events analysed.
  const std::string lines =
      R"({"remote_addr":"192.0.2.1","status":200,"method":"GET","upstream_cache_status":"HIT","user_agent":"ua-b","request_time":1.0,"upstream_status":"200"})"
      "\n"
      R"({"remote_addr":"192.0.2.1","status":"404","method":"GET","upstream_cache_status":"-","user_agent":"-","request_time":"0.999","upstream_status":"502, 200"})"
      "\n"
      R"({"remote_addr":"192.0.2.2","status":199,"method":"POST","upstream_cache_status":"MISS","user_agent":"ua-a","request_time":2,"upstream_status":"200, 503"})"
      "\n"
      R"({"remote_addr":"","status":600,"method":"","user_agent":"ua-a"})"
      "\n"
      R"({"realip":"192.0.2.2","user_agent":"ua-b"})"
      "\n"
      "not json\n";
  AccessFile log(lines);
  // The fallback gives every looked-up address country XX and ASN 64512, since no database exists.
  log.geo.Fallback.CountryCode = "XX";
  log.geo.Fallback.ASN = 64512;
  log.geo.Fallback.Organization = "";
  NginxAccessSummary s = log.reader().summary(util::Context::Background(), false, 0);
  EXPECT_EQ(s.eventsAnalyzed, 5);
  // 600 and the missing status (0) belong to no class.
  EXPECT_EQ(s.statusClasses, (std::map<std::string, int64_t>{{"1xx", 1}, {"2xx", 1}, {"4xx", 1}, {"other", 2}}));
  EXPECT_EQ(s.methods, (std::map<std::string, int64_t>{{"GET", 2}, {"POST", 1}}));
  EXPECT_EQ(s.cacheStatuses, (std::map<std::string, int64_t>{{"HIT", 1}, {"MISS", 1}}));
  // The empty address has no country; the other four carry the fallback.
  EXPECT_EQ(s.countries, (std::map<std::string, int64_t>{{"XX", 4}}));
  // The fallback organisation is set empty, which leaves the key as the number followed by a
  // space.
  EXPECT_EQ(s.asn, (std::map<std::string, int64_t>{{"64512 ", 4}}));
  EXPECT_EQ(s.topIps, (std::vector<TopItem>{{"192.0.2.1", 2}, {"192.0.2.2", 2}}));
  // The dash user agent of the second line is not listed; ua-a and ua-b tie at 2.
  EXPECT_EQ(s.topUserAgents, (std::vector<TopItem>{{"ua-a", 2}, {"ua-b", 2}}));
  EXPECT_EQ(s.slowRequests, 2);    // 1.0 and 2 against the 1.0 threshold
  EXPECT_EQ(s.upstreamErrors, 1);  // "502, 200" counts, "200, 503" does not
  EXPECT_TRUE(s.recent.empty());

  log.logs.AccessLogAnalytics.SlowRequestSeconds = 0;  // switched off
  // With recent on and a limit of 2, only the two newest events are analysed and listed, newest
  // first.
  NginxAccessSummary r = log.reader().summary(util::Context::Background(), true, 2);
  EXPECT_EQ(r.slowRequests, 0);
  EXPECT_EQ(r.eventsAnalyzed, 2);
  ASSERT_EQ(r.recent.size(), 2u);
  EXPECT_EQ(r.recent[0].remoteAddr, "192.0.2.2");  // newest first: the realip line
  EXPECT_EQ(r.recent[0].userAgent, "ua-b");
}

TEST(NginxSummary, AtMostTwoHundredEvents) {
  // A thousand lines with the default RecentLimit give only the 200 newest, n 999 down to 800.
  AccessFile log(accessLines(1000));
  NginxAccessSummary s = log.reader().summary(util::Context::Background(), true, 0);
  EXPECT_EQ(s.eventsAnalyzed, 200);
  ASSERT_EQ(s.recent.size(), 200u);
  EXPECT_EQ(s.recent.front().raw.get("n").as_double(), 999);
  EXPECT_EQ(s.recent.back().raw.get("n").as_double(), 800);
  // With RecentLimit 0 and no limit, the count is still 200, while an explicit limit of 30 is
  // taken as given.
  log.logs.AccessLogAnalytics.RecentLimit = 0;
  EXPECT_EQ(log.reader().summary(util::Context::Background(), false, 0).eventsAnalyzed, 200);
  EXPECT_EQ(log.reader().summary(util::Context::Background(), false, 30).eventsAnalyzed, 30);
}

TEST(NginxSummary, UnreadLogGivesEmptyCountsAndLists) {
  AccessFile log("");
  // The path points at a file that does not exist, so every map is empty, both top lists encode as
  // empty arrays, and no recent key is written although recent was asked for.
  log.logs.AccessLogAnalytics.Path = log.dir.path() + "/missing.jsonl";
  EXPECT_EQ(json::Encode(log.reader().summary(util::Context::Background(), true, 0)).value(),
            "{\n"
            "  \"schema\": \"quorix.gatewarden.logs.nginx.summary.v1\",\n"
            "  \"file\": {\n"
            "    \"path\": \"" + log.dir.path() + "/missing.jsonl\",\n"
            "    \"exists\": false,\n"
            "    \"sizeBytes\": 0,\n"
            "    \"enabled\": true,\n"
            "    \"tier\": \"community-preview\"\n"
            "  },\n"
            "  \"eventsAnalyzed\": 0,\n"
            "  \"statusClasses\": {},\n"
            "  \"methods\": {},\n"
            "  \"cacheStatuses\": {},\n"
            "  \"countries\": {},\n"
            "  \"asn\": {},\n"
            "  \"topIps\": [],\n"
            "  \"topUserAgents\": [],\n"
            "  \"slowRequests\": 0,\n"
            "  \"upstreamErrors\": 0\n"
            "}\n");
}

}  // namespace
}  // namespace gatewarden::logs
