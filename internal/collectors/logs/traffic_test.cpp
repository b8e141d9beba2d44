// The traffic accumulator: events read from access objects, filters,
// latency percentiles, the status series and its widening, top lists with
// their key cap, and the query's parameters.
#include "internal/collectors/logs/traffic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "internal/collectors/logs/access_format.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

// Parses the text with numbers as doubles; a parse failure fails the test and shows the text.
json::Object obj(const std::string& text) {
  json::ParseResult p = json::Parse(text, json::NumberMode::Float64);
  EXPECT_FALSE(p.err) << text;
  return p.value.as_object();
}

// A fresh event read from one access object.
TrafficEvent event(const std::string& text) {
  TrafficEvent e;
  trafficEventFrom(obj(text), e);
  return e;
}

// The +01:00 offset turns 23:54:08 into 22:54:08 UTC; the query is cut from request_uri for the
// path; "-" values read as empty strings; the status string "502" becomes a number;
// body_bytes_sent wins over bytes_sent.
TEST(TrafficEvent, ReadsTheAccessObjectsFields) {
  TrafficEvent e = event(
      R"({"time":"2026-12-16T23:54:08+01:00","msec":1.5,"method":"POST","request_uri":"/a/b?x=1","uri":"/index",)"
      R"("remote_addr":"203.0.113.9","user_agent":"-","referer":"https://r/","host":"h","status":"502",)"
      R"("body_bytes_sent":12,"bytes_sent":300,"request_time":"0.250",)"
      R"("upstream_response_time":"0.010, 0.020 : 0.005","upstream_cache_status":"-"})");
  EXPECT_TRUE(e.timed);
  EXPECT_EQ(trafficTime(e.epoch), "2026-12-16T22:54:08Z");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/a/b");
  EXPECT_EQ(e.client, "203.0.113.9");
  EXPECT_EQ(e.userAgent, "");
  EXPECT_EQ(e.referer, "https://r/");
  EXPECT_EQ(e.cacheStatus, "");
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.bytes, 12) << "the body bytes, as the text formats log them";
  ASSERT_TRUE(e.requestTime);
  EXPECT_DOUBLE_EQ(*e.requestTime, 0.25);
  ASSERT_TRUE(e.upstreamTime);
  // The upstream times, separated by commas and colons, are summed, 0.010 + 0.020 + 0.005 = 0.035,
  // with a tolerance since the decimal sum is not exact in binary.
  EXPECT_NEAR(*e.upstreamTime, 0.035, 1e-12);

  // Fallbacks: $msec for the time, $uri for the path, $bytes_sent for the
  // bytes; "-" times are none. The event is reused: nothing of the last
  // one stays.
  trafficEventFrom(obj(R"({"msec":1797465248.469,"uri":"/u","bytes_sent":40,"request_time":"-",)"
                       R"("upstream_response_time":"-"})"),
                   e);
  // $msec 1797465248.469 is the same instant as the first object's time, here shown with its
  // milliseconds.
  EXPECT_EQ(trafficTime(e.epoch), "2026-12-16T23:54:08.469Z");
  EXPECT_EQ(e.path, "/u");
  EXPECT_EQ(e.method, "");
  EXPECT_EQ(e.bytes, 40);
  EXPECT_FALSE(e.requestTime);
  EXPECT_FALSE(e.upstreamTime);
  // A missing status reads as 0.
  EXPECT_EQ(e.status, 0);

  // No time at all; a hostile $msec is no time either.
  EXPECT_FALSE(event(R"({"status":200})").timed);
  // An $msec of 1e300 is out of range for a time and leaves the event untimed.
  EXPECT_FALSE(event(R"({"msec":1e300})").timed);
  EXPECT_FALSE(event(R"({"time":"yesterday"})").timed);
}

TEST(TrafficFilter, Matches) {
  TrafficEvent e = event(R"({"time":"2026-12-16T23:54:08Z","request_uri":"/api/v1/x","remote_addr":"10.0.0.1",)"
                         R"("status":404})");
  TrafficEvent untimed = event(R"({"request_uri":"/api","status":200})");
  const double t = e.epoch;
  struct Case {
    const char* name;
    TrafficFilter f;
    bool event, untimed;
  };
  // Class bits are indexed by the class digit, so cls(4) selects 4xx.
  auto cls = [](int c) { return 1u << c; };
  const std::vector<Case> cases = {
      {"none", {}, true, true},
      {"class 4xx", {cls(4)}, true, false},
      {"class 2xx", {cls(2)}, false, true},
      {"code 404", {0, {404}}, true, false},
      {"2xx or 404", {cls(2), {404}}, true, true},
      {"path prefix", {0, {}, "/api/"}, true, false},
      {"path prefix /api", {0, {}, "/api"}, true, true},
      {"client", {0, {}, "", "10.0.0.1"}, true, false},
      {"client is whole", {0, {}, "", "10.0.0."}, false, false},
      {"from", {0, {}, "", "", t, std::nullopt}, true, false},
      {"from after", {0, {}, "", "", t + 1, std::nullopt}, false, false},
      {"to", {0, {}, "", "", std::nullopt, t}, true, false},
      {"to before", {0, {}, "", "", std::nullopt, t - 0.5}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.matches(e), c.event) << c.name;
    EXPECT_EQ(c.f.matches(untimed), c.untimed) << c.name;
  }
}

// Each case gives its values, the expected percentiles and max in seconds, and the tolerance the
// bins allow.
TEST(LatencyHistogram, Percentiles) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double p50, p90, p99, max, tolerance;
  };
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i / 1000.0);
  std::vector<double> slow;  // 10 s .. 19.9 s in steps of 0.1 s
  for (int i = 0; i < 100; ++i) slow.push_back(10.0 + i / 10.0);
  std::vector<double> skewed(99, 0.002);
  skewed.push_back(30.0);
  // For 10 to 19.9 s, p50 has rank 50 and lands near 14.9 s in a bin 32 ms wide; for one 30 s
  // request among 99 of 2 ms, even p99 (rank 99) stays at 0.002 s while max is exactly 30.
  const std::vector<Case> cases = {
      {"one value", {0.123}, 0.123, 0.123, 0.123, 0.123, 0},
      {"1..100 ms (exact)", hundred, 0.050, 0.090, 0.099, 0.100, 1e-12},
      {"seconds (within 0.4%)", slow, 14.9, 18.9, 19.8, 19.9, 19.9 * 0.004},
      {"one slow request", skewed, 0.002, 0.002, 0.002, 30.0, 1e-12},
      {"zero", {0, 0}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    for (double v : c.values) h.add(v);
    TrafficLatency l = h.summary();
    EXPECT_EQ(l.count, static_cast<int64_t>(c.values.size())) << c.name;
    EXPECT_NEAR(l.p50, c.p50, c.tolerance) << c.name;
    EXPECT_NEAR(l.p90, c.p90, c.tolerance) << c.name;
    EXPECT_NEAR(l.p99, c.p99, c.tolerance) << c.name;
    EXPECT_DOUBLE_EQ(l.max, c.max) << c.name;
    // percentile caps each answer at max_, so a bin midpoint can never exceed the maximum.
    EXPECT_LE(l.p99, l.max) << c.name;
  }
  LatencyHistogram h;
  h.add(-1);
  h.add(NAN);
  EXPECT_EQ(h.count(), 0) << "negative and non-finite times are not counted";
  // 1e12 s becomes 1e15 ms after the cap and lands in a top bin, while max comes from the exact
  // seconds.
  h.add(1e12);  // far beyond the bins: counted, max exact
  EXPECT_EQ(h.summary().max, 1e12);
}

// Six events in all: five timed, one of them out of order, and one untimed; bytes 10 + 20 + 30 + 0
// + 40 + 1 = 101.
TEST(TrafficAccumulator, SeriesPerMinuteAndTotals) {
  TrafficAccumulator acc;
  struct Line {
    const char* time;
    int status;
    int bytes;
  };
  for (const Line& l : std::vector<Line>{{"2026-12-16T10:00:05Z", 200, 10},
                                         {"2026-12-16T10:00:59Z", 404, 20},
                                         {"2026-12-16T10:03:00Z", 503, 30},
                                         {"2026-12-16T10:03:30Z", 101, 0},
                                         {"2026-12-16T10:01:00Z", 302, 40}}) {  // out of order
    acc.add(event(std::string(R"({"time":")") + l.time + R"(","status":)" + std::to_string(l.status) +
                  R"(,"body_bytes_sent":)" + std::to_string(l.bytes) + "}"));
  }
  acc.add(event(R"({"status":200,"body_bytes_sent":1})"));  // no time
  NginxTraffic d = acc.document(10);
  EXPECT_EQ(d.eventsScanned, 6);
  EXPECT_EQ(d.totals.requests, 6);
  EXPECT_EQ(d.totals.bytes, 101);
  EXPECT_EQ(d.totals.untimed, 1);
  EXPECT_EQ(d.span.first, "2026-12-16T10:00:05Z");
  EXPECT_EQ(d.span.last, "2026-12-16T10:03:30Z");
  // 10:00:05 to 10:03:30 is 205 s, and the rate divides all six requests, the untimed one
  // included, by it.
  EXPECT_DOUBLE_EQ(d.span.seconds, 205);
  EXPECT_DOUBLE_EQ(d.totals.requestsPerSecond, 6.0 / 205);
  // A new accumulator starts with one-minute buckets.
  EXPECT_EQ(d.series.bucketSeconds, 60);
  ASSERT_EQ(d.series.points.size(), 3u) << "minutes without events are left out";
  EXPECT_EQ(d.series.points[0].t, "2026-12-16T10:00:00Z");
  EXPECT_EQ(d.series.points[0].c2xx, 1);
  EXPECT_EQ(d.series.points[0].c4xx, 1);
  EXPECT_EQ(d.series.points[1].t, "2026-12-16T10:01:00Z");
  EXPECT_EQ(d.series.points[1].c3xx, 1);
  EXPECT_EQ(d.series.points[2].t, "2026-12-16T10:03:00Z");
  EXPECT_EQ(d.series.points[2].c5xx, 1);
  // Status 101 falls in the 1xx class.
  EXPECT_EQ(d.series.points[2].c1xx, 1);
  EXPECT_EQ(d.statusClasses, (std::map<std::string, int64_t>{{"1xx", 1}, {"2xx", 2}, {"3xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  EXPECT_EQ(d.statusCodes.at("200"), 2);

  // One event: the span is 0 s and the rates are per one second.
  TrafficAccumulator one;
  one.add(event(R"({"time":"2026-12-16T10:00:05Z","status":200,"body_bytes_sent":7})"));
  NginxTraffic o = one.document(10);
  EXPECT_DOUBLE_EQ(o.span.seconds, 0);
  EXPECT_DOUBLE_EQ(o.totals.requestsPerSecond, 1);
  EXPECT_DOUBLE_EQ(o.totals.bytesPerSecond, 7);
}

// Twice the bucket limit plus five minutes forces the width to double twice, to 240-second
// buckets, and the event total must survive both merges.
TEST(TrafficAccumulator, ASeriesTooLongForItsBucketsWidensThem) {
  TrafficAccumulator acc;
  TrafficEvent e;
  e.timed = true;
  e.status = 200;
  // start is also a multiple of 240 s, so each widening merges whole pairs.
  const double start = 1797465600;  // a whole minute
  const int minutes = static_cast<int>(kTrafficMaxBuckets) * 2 + 5;
  for (int i = 0; i < minutes; ++i) {
    e.epoch = start + 60.0 * i;
    acc.add(e);
  }
  NginxTraffic d = acc.document(10);
  EXPECT_EQ(d.series.bucketSeconds, 240);
  EXPECT_LE(d.series.points.size(), kTrafficMaxBuckets);
  int64_t sum = 0;
  for (const auto& p : d.series.points) sum += p.c2xx;
  EXPECT_EQ(sum, minutes) << "widening loses no event";

  // A far outlier widens the buckets a long way, but they stay bounded.
  TrafficAccumulator outlier;
  for (int i = 0; i < 100; ++i) {
    e.epoch = start + 60.0 * i;
    outlier.add(e);
  }
  // One event at epoch 1 adds a single far bucket: 100 minutes plus it make 101 points, under the
  // limit, so nothing widens.
  e.epoch = 1.0;  // 1970
  outlier.add(e);
  NginxTraffic od = outlier.document(10);
  EXPECT_EQ(od.series.points.size(), 101u);
  // 20000 weekly events from year 1, negative epochs included, push the width up repeatedly; the
  // points stay within the limit and all 100 + 1 + 20000 events are kept.
  e.epoch = -62135596800.0;  // year 1
  for (int i = 0; i < 20000; ++i) {
    e.epoch += 86400 * 7;
    outlier.add(e);
  }
  od = outlier.document(10);
  EXPECT_LE(od.series.points.size(), kTrafficMaxBuckets);
  sum = 0;
  for (const auto& p : od.series.points) sum += p.c2xx;
  EXPECT_EQ(sum, 20101);
}

// A cap of 8 lets a table hold up to 16 keys. With 10 singletons the 13 keys never trigger a
// prune, so counts are exact; with 500, singletons are pruned and the heavy keys must still be
// listed.
TEST(TrafficTable, TopListsKeepTheirHeavyKeysUnderTheCap) {
  struct Case {
    const char* name;
    std::size_t cap;
    int singletons;  // distinct keys seen once, between the heavy ones
    bool exact;
  };
  for (const Case& c : std::vector<Case>{{"below the cap", 8, 10, true}, {"far beyond the cap", 8, 500, false}}) {
    TrafficTable t(c.cap);
    int64_t total = 0;
    for (int i = 0; i < c.singletons; ++i) {
      // The second argument is bytes; each call counts one request.
      t.add("single-" + std::to_string(i), 1);
      // Three heavy keys, the last of which starts late.
      t.add("heavy-a", 2);
      if (i % 2 == 0) t.add("heavy-b", 3);
      if (i >= c.singletons / 2) t.add("heavy-c", 4);
      // One singleton and heavy-a every time, heavy-b on even i, heavy-c in the second half.
      total += 1 + 1 + (i % 2 == 0) + (i >= c.singletons / 2);
    }
    TrafficTop top = t.top(3);
    ASSERT_EQ(top.items.size(), 3u) << c.name;
    EXPECT_EQ(top.items[0].key, "heavy-a") << c.name;
    EXPECT_EQ(top.items[0].count, c.singletons) << c.name;
    EXPECT_EQ(top.items[0].bytes, 2 * c.singletons) << c.name;
    EXPECT_EQ(top.items[1].key, "heavy-b") << c.name;
    // With 10 singletons heavy-b and heavy-c tie at 5 each and list by key.
    EXPECT_EQ(top.items[2].key, "heavy-c") << c.name;
    EXPECT_EQ(top.exact, c.exact) << c.name;
    EXPECT_LE(t.entries().size(), 2 * c.cap) << c.name;
    // A listed count is low by at most maxError.
    EXPECT_GE(top.items[2].count + top.maxError, c.singletons / 2) << c.name;
    int64_t listed = 0;
    for (const auto& i : top.items) listed += i.count;
    // total_ still holds the counts of pruned keys, so the list plus otherCount adds up to every
    // request.
    EXPECT_EQ(listed + top.otherCount, total) << c.name;
    if (c.exact) {
      EXPECT_EQ(top.distinct, c.singletons + 3) << c.name;
      EXPECT_EQ(top.maxError, 0) << c.name;
    } else {
      EXPECT_GT(top.maxError, 0) << c.name;
    }
  }

  // Equal counts list by key; empty keys are not counted; long keys are cut
  // on a character boundary.
  TrafficTable t;
  t.add("b", 1);
  t.add("a", 1);
  // An empty key is skipped, leaving three items.
  t.add("", 1);
  std::string longKey(kTrafficKeyBytes - 1, 'x');
  longKey += "\xC3\xA9tail";  // a two-byte character across the limit
  // The cut backs off over the continuation byte to before the character's lead byte, keeping
  // limit-1 x's.
  t.add(longKey, 1);
  TrafficTop top = t.top(10);
  ASSERT_EQ(top.items.size(), 3u);
  EXPECT_EQ(top.items[0].key, "a");
  EXPECT_EQ(top.items[1].key, "b");
  EXPECT_EQ(top.items[2].key, std::string(kTrafficKeyBytes - 1, 'x'));
}

// Byte sums of a key and of a list stop at the largest 64-bit number: two
// requests logging it are not a small (wrapped) sum.
TEST(TrafficTable, ByteSumsStopAtTheLimit) {
  constexpr int64_t kMost = INT64_MAX;
  TrafficTable t;
  t.add("a", kMost);
  t.add("a", kMost);
  t.add("b", 1100);
  t.addCount("c", 2, kMost);
  t.addCount("c", 1, 1);
  // c lists first with 3 requests; a's two INT64_MAX byte counts saturate; otherCount is a's 2
  // plus b's 1, and otherBytes is the saturated total minus c's saturated bytes, 0.
  TrafficTop top = t.top(1);
  ASSERT_EQ(top.items.size(), 1u);
  EXPECT_EQ(top.items[0], (TrafficItem{"c", 3, kMost}));
  EXPECT_EQ(top.otherCount, 3);
  EXPECT_EQ(top.otherBytes, 0) << "what a list counted stops at the limit no sooner than its items";
  EXPECT_EQ(t.top(3).items[1], (TrafficItem{"a", 2, kMost}));
}

// /static/x is scanned but filtered out, so its 9 s neither counts nor ranks. Slowest by max:
// /api/b (2.0), then /api/a (max 0.3, mean 0.2), with /api/c cut by top 2; in paths /api/b and
// /api/c tie at 1 and /api/c falls into other.
TEST(TrafficAccumulator, SlowestPathsByMaxAndFilteredTopLists) {
  TrafficFilter f;
  f.pathPrefix = "/api";
  TrafficAccumulator acc(f);
  auto add = [&](const char* path, double t, int status) {
    acc.add(event(std::string(R"({"time":"2026-12-16T10:00:00Z","request_uri":")") + path +
                  R"(","request_time":)" + std::to_string(t) + R"(,"status":)" + std::to_string(status) +
                  R"(,"remote_addr":"10.0.0.1","method":"GET"})"));
  };
  add("/api/a", 0.1, 200);
  add("/api/a", 0.3, 200);
  add("/api/b", 2.0, 500);
  add("/api/c", 0.2, 200);
  add("/static/x", 9.0, 200);  // filtered out
  NginxTraffic d = acc.document(2);
  EXPECT_EQ(d.eventsScanned, 5);
  EXPECT_EQ(d.totals.requests, 4);
  ASSERT_EQ(d.slowestPaths.size(), 2u);
  EXPECT_EQ(d.slowestPaths[0].path, "/api/b");
  EXPECT_DOUBLE_EQ(d.slowestPaths[0].max, 2.0);
  EXPECT_EQ(d.slowestPaths[1].path, "/api/a");
  EXPECT_EQ(d.slowestPaths[1].count, 2);
  EXPECT_NEAR(d.slowestPaths[1].mean, 0.2, 1e-12);
  ASSERT_TRUE(d.requestTime);
  EXPECT_DOUBLE_EQ(d.requestTime->max, 2.0);
  EXPECT_EQ(d.paths.items.size(), 2u);
  EXPECT_EQ(d.paths.otherCount, 1);
  EXPECT_EQ(d.methods.items.at(0).count, 4);
}

// The status list mixes classes in any case with codes: 2xx and 5XX set bits 2 and 5, while 404
// goes to statuses. A top of 5000 becomes kTrafficTopMax, and the echo shows that lowered top but
// the status text as given.
TEST(TrafficQuery, Parameters) {
  TrafficParams p;
  p.status = "2xx, 404,5XX";
  p.path = "/api";
  p.client = "10.0.0.1";
  p.from = "2026-12-16T10:00:00Z";
  p.to = "1797465600";
  p.top = "5000";
  TrafficQueryResult r = parseTrafficQuery(p);
  ASSERT_TRUE(r.badParam.empty()) << r.error;
  EXPECT_EQ(r.query.filter.classes, (1u << 2) | (1u << 5));
  EXPECT_EQ(r.query.filter.statuses, std::vector<int64_t>{404});
  EXPECT_EQ(r.query.top, kTrafficTopMax);
  EXPECT_EQ(r.query.echo.top, kTrafficTopMax);
  EXPECT_EQ(r.query.echo.status, "2xx, 404,5XX");
  ASSERT_TRUE(r.query.filter.from);
  // from is given as ISO time, to as epoch seconds; both end up as epoch seconds.
  EXPECT_DOUBLE_EQ(*r.query.filter.from, 1797415200);
  EXPECT_DOUBLE_EQ(*r.query.filter.to, 1797465600);

  // No parameters: the default top and no filter.
  TrafficQueryResult d = parseTrafficQuery({});
  EXPECT_TRUE(d.badParam.empty());
  EXPECT_EQ(d.query.top, kTrafficTopDefault);
  EXPECT_FALSE(d.query.filter.any());

  // Seventeen statuses are rejected, with badParam naming status.
  TrafficParams many;
  many.status = "200";
  for (int i = 0; i < 16; ++i) many.status += ",200";
  EXPECT_EQ(parseTrafficQuery(many).badParam, "status") << "a bounded list";
}

// A text line's event read straight from its fields is the event of the
// object the matcher decodes from it: the real lines of the fixtures in both
// text formats, and lines that try the edges (escapes, "-", odd requests,
// numbers that are not).
TEST(TrafficEvent, FromALineIsFromItsObject) {
  // Each line is read twice, into fields by match and into an object by decode, and the two events
  // must agree field for field.
  const std::string dir = std::string(GW_SOURCE_DIR) + "/tests/fixtures/access-formats";
  // The custom format file's trailing line ends are stripped so its text is the format itself.
  std::string custom = testsupport::ReadFile(dir + "/custom.format");
  while (!custom.empty() && (custom.back() == '\n' || custom.back() == '\r')) custom.pop_back();
  struct Source {
    std::string format;
    std::vector<std::string> lines;
  };
  auto fileLines = [](const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  // Fixture logs in the combined and custom formats, combined edge lines with escapes, "-" fields
  // and malformed status, bytes and dates, and a format mixing $msec, $time_iso8601, $bytes_sent,
  // $uri and $host with odd values.
  std::vector<Source> sources = {
      {"combined", fileLines(dir + "/access.combined.log")},
      {custom, fileLines(dir + "/access.custom.log")},
      {"combined",
       {R"(10.0.0.1 - - [16/Dec/2026:23:54:08 +0000] "GET /a\x3Fb?c HTTP/1.1" 200 - "\x2D" "-")",
        R"(- - - [16/Dec/2026:23:54:08 +0000] "-" 2x0 12abc "-" "ua")",
        R"(10.0.0.1 - - [99/Foo/2026:23:54:08 +0000] "GET - HTTP/1.1" 404 7 "r" "\x22q\x22")",
        R"(10.0.0.1 - - [16/Dec/2026:23:54:08 +0000] "POST /x y z" 500 1e3 "-" "-")"}},
      {"'$remote_addr $realip_remote_addr [$time_iso8601] $msec \"$request\" $status $bytes_sent $request_time "
       "\"$upstream_response_time\" $uri $host'",
       {R"(- 192.0.2.7 [-] 1797465248.469 "GET /p?q HTTP/2.0" 301 99 abc "0.1, - : 0.2" /u -)",
        R"(192.0.2.8 - [2026-12-16T23:54:08+01:00] - "-" - - - "-" /only-uri h)",
        R"(192.0.2.8 - [garbage] 1e300 "BREW" 418 5 0.5 "x" - \x2D)"}},
  };
  // Compares every field the accumulator reads, optionals included.
  auto same = [](const TrafficEvent& a, const TrafficEvent& b) {
    return std::tie(a.timed, a.epoch, a.method, a.path, a.client, a.userAgent, a.referer, a.host, a.cacheStatus,
                    a.status, a.bytes, a.requestTime, a.upstreamTime) ==
           std::tie(b.timed, b.epoch, b.method, b.path, b.client, b.userAgent, b.referer, b.host, b.cacheStatus,
                    b.status, b.bytes, b.requestTime, b.upstreamTime);
  };
  std::size_t compared = 0;
  for (const Source& src : sources) {
    AccessFormat f = compileAccessFormat(src.format);
    ASSERT_TRUE(f.matcher) << src.format << " " << (f.err ? *f.err : "");
    // One event is reused across lines, so any string or option left from the previous line shows
    // up as a mismatch.
    TrafficEvent reused;  // carries the last line's strings into the next
    for (const std::string& l : src.lines) {
      AccessLine fields;
      json::Value obj;
      ASSERT_TRUE(f.matcher->match(l, fields)) << l;
      ASSERT_TRUE(f.matcher->decode(l, obj)) << l;
      TrafficEvent want;
      trafficEventFrom(obj.as_object(), want);
      trafficEventFromLine(fields, reused);
      EXPECT_TRUE(same(reused, want)) << l << "\n path " << reused.path << " | " << want.path << "\n method "
                                      << reused.method << " | " << want.method << "\n status " << reused.status
                                      << " | " << want.status;
      ++compared;
    }
  }
  // 16 lines per fixture file plus 4 and 3 edge lines; an empty or short fixture would pass the
  // loop silently without this count.
  EXPECT_EQ(compared, 16u + 16u + 4u + 3u);
}

}  // namespace
}  // namespace gatewarden::logs
