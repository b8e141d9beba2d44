// Event times and timeline buckets: the accepted timestamp forms, the UTC
// bucket keys, and the timeline over a real audit file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/timeline.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields: midnight of the day plus the clock parts. For
// example, at(2024, 5, 1, 8, 15, 42) is the UTC reading of "2024-05-01T10:15:42+02:00".
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_seconds{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s};
}

// Offsets are subtracted to reach UTC: 10:15 at +02:00 gives 08:15, and 00:15 at -01:30 gives
// 01:45. A fraction is kept in nsec, padded to nine digits, so ".5" gives 500000000. The ctime
// form takes one- or two-digit days, padded or not, extra spaces and any letter case.
TEST(ParseEventTime, AcceptedForms) {
  struct Case {
    const char* text;
    sys_seconds want;
    int32_t nsec;
  };
  const Case cases[] = {
      {"2024-05-01T10:15:42Z", at(2024, 5, 1, 10, 15, 42), 0},
      {"2024-05-01T10:15:42+02:00", at(2024, 5, 1, 8, 15, 42), 0},
      {"2024-05-01T00:15:42-01:30", at(2024, 5, 1, 1, 45, 42), 0},
      {"2024-05-01T10:15:42.123456789Z", at(2024, 5, 1, 10, 15, 42), 123456789},
      {"2024-05-01T10:15:42.5+00:00", at(2024, 5, 1, 10, 15, 42), 500000000},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59), 0},
      {"Wed Mar 27 10:10:27 2024", at(2024, 3, 27, 10, 10, 27), 0},
      {"Wed Mar  7 10:10:27 2024", at(2024, 3, 7, 10, 10, 27), 0},
      {"Wed Mar 7 10:10:27 2024", at(2024, 3, 7, 10, 10, 27), 0},
      {"Thu Mar 07 10:10:27 2024", at(2024, 3, 7, 10, 10, 27), 0},  // the weekday is not checked
      {"wed MAR   7   9:10:27   2024", at(2024, 3, 7, 9, 10, 27), 0},
  };
  // Each case checks seconds and nanoseconds apart, so an instant that is right but has a wrong
  // fraction still fails.
  for (const Case& c : cases) {
    EventTime t = parseEventTime(c.text);
    EXPECT_EQ(t.sec, c.want) << c.text;
    EXPECT_EQ(t.nsec, c.nsec) << c.text;
  }
  // Each of these must be rejected: a missing time, seconds or zone, a space for 'T', month 13,
  // Feb 29 of a non-leap year, hour 24, second 60, an offset without a colon, text before or
  // after, a long weekday, a two-digit year, the common-log form and bare epoch seconds.
  const char* bad[] = {"",
                       "2024-05-01",
                       "2024-05-01T10:15Z",
                       "2024-05-01T10:15:42",
                       "2024-05-01 10:15:42Z",
                       "2024-13-01T10:15:42Z",
                       "2023-02-29T10:15:42Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T10:15:60Z",
                       "2024-05-01T10:15:42+0200",
                       "2024-05-01T10:15:42Z trailing",
                       " 2024-05-01T10:15:42Z",
                       "Wed Mar 27 10:10:27",
                       "Wed Mar 32 10:10:27 2024",
                       "Wed Foo 27 10:10:27 2024",
                       "Wednesday Mar 27 10:10:27 2024",
                       "Wed Mar 27 10:10 2024",
                       "Wed Mar 27 10:10:27 24",
                       "27/Mar/2024:10:10:27 +0000",
                       "1711534227"};
  // A failed parse returns the zero time rather than an error, so IsZero is the failure test.
  for (const char* b : bad) EXPECT_TRUE(parseEventTime(b).IsZero()) << b;
  // The zero time itself reads as "no time".
  EXPECT_TRUE(parseEventTime("0001-01-01T00:00:00Z").IsZero());
}

// Unknown or empty bucket names fall back to minutes ("week" gives a minute key), names are
// case-insensitive, and "1m", "1h" and "1D" are aliases. Keys are UTC: 00:15+01:00 is 23:15 on
// April 30, so its day key is "2024-04-30". A time that does not parse is returned unchanged as
// its own key, and "" stays "".
TEST(BucketKey, SizesAndFallbacks) {
  struct Case {
    const char* ts;
    const char* bucket;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01T10:15:42+02:00", "minute", "2024-05-01T08:15:00Z"},
      {"2024-05-01T10:15:42+02:00", "", "2024-05-01T08:15:00Z"},
      {"2024-05-01T10:15:42Z", "1m", "2024-05-01T10:15:00Z"},
      {"2024-05-01T10:15:42Z", "week", "2024-05-01T10:15:00Z"},
      {"2024-05-01T10:15:42Z", "hour", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:15:42Z", "HOUR", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:15:42Z", "1h", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:15:42+01:00", "day", "2024-04-30"},
      {"2024-05-01T10:15:42Z", "1D", "2024-05-01"},
      {"Wed Mar  7 10:10:27 2024", "minute", "2024-03-07T10:10:00Z"},  // ctime is UTC
      {"yesterday", "minute", "yesterday"},
      {"", "hour", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bucketKey(c.ts, c.bucket), c.want) << c.ts << " / " << c.bucket;
}

// The timeline over an audit file: buckets in key order, the counters of
// each, omitted maps, the bucket name echoed and the limit as handed in.
TEST(WafTimeline, BucketsAFile) {
  testsupport::TempDir dir;
  std::string lines;
  // Each record becomes one newline-terminated line of the audit file.
  auto add = [&](const std::string& line) { lines += line + "\n"; };
  // This 403 event has two messages with one rule id. The test expects the rule to be counted
  // twice but SQLi only once.
  add(R"({"transaction":{"time_stamp":"Wed May  1 10:15:01 2024","client_ip":"198.51.100.1","response":{"http_code":403},)"
      R"("messages":[{"message":"SQL Injection","details":{"ruleId":"942100"}},{"message":"sqli","details":{"ruleId":"942100"}}]}})");
  // Same minute as the first event, but status 200. Together they give total 2, blocked 1 and
  // detected 1.
  add(R"({"transaction":{"time_stamp":"Wed May  1 10:15:59 2024","client_ip":"198.51.100.2","response":{"http_code":200}}})");
  // 12:16 at +02:00 is 10:16Z, so this event opens the second minute bucket.
  add(R"({"ts":"2024-05-01T12:16:00+02:00","client_ip":"198.51.100.3"})");
  // An empty time falls into the "unknown" bucket. "garbage" on the next line keeps its own text
  // as key. The non-JSON line lands in no bucket.
  add(R"({"ts":"","client_ip":"198.51.100.4"})");
  add(R"({"ts":"garbage","client_ip":"198.51.100.5"})");
  add("not json");
  config::LogsConfig logs;
  logs.WAFAuditLogAnalytics.Path = dir.Write("audit.log", lines);
  config::GeoIPConfig geo;
  geo.Enabled = "false";
  geo.Fallback.CountryCode = "";  // no country, so the countries maps stay empty
  AuditLog c(logs.WAFAuditLogAnalytics, geo);

  // An empty bucket name is echoed back as "minute", while "HOUR" below is echoed as given.
  WAFTimeline tl = c.timeline(util::Context::Background(), 500, "", EventFilter{});
  EXPECT_EQ(tl.bucket, "minute");
  EXPECT_EQ(tl.limit, 500);
  // The count is the number of buckets, not of events. The buckets are in string order, so
  // digit-led time keys sort before "garbage" and "unknown".
  ASSERT_EQ(tl.count, 4);
  ASSERT_EQ(tl.items.size(), 4u);
  EXPECT_EQ(tl.items[0].bucket, "2024-05-01T10:15:00Z");
  EXPECT_EQ(tl.items[0].total, 2);
  EXPECT_EQ(tl.items[0].blocked, 1);
  EXPECT_EQ(tl.items[0].detected, 1);
  EXPECT_EQ(tl.items[0].rules, (std::map<std::string, int64_t>{{"942100", 2}}));
  EXPECT_EQ(tl.items[0].categories, (std::map<std::string, int64_t>{{"SQLi", 1}}));
  EXPECT_EQ(tl.items[1].bucket, "2024-05-01T10:16:00Z");
  EXPECT_EQ(tl.items[2].bucket, "garbage");
  EXPECT_EQ(tl.items[3].bucket, "unknown");
  // A bucket without countries, ASNs, rules or categories leaves them out.
  const std::string text = *json::Encode(tl.items[1]);
  // Encoding uses two-space indentation and a trailing newline. The empty maps are absent from the
  // object entirely.
  EXPECT_EQ(text, "{\n  \"bucket\": \"2024-05-01T10:16:00Z\",\n  \"total\": 1,\n  \"detected\": 1,\n  \"blocked\": 0\n}\n");

  // With hours, the three timed events share 10:00, giving three buckets. A limit of 0 still
  // buckets events, so it is not a cap of zero.
  WAFTimeline hours = c.timeline(util::Context::Background(), 0, "HOUR", EventFilter{});
  EXPECT_EQ(hours.bucket, "HOUR");
  EXPECT_EQ(hours.limit, 0);
  ASSERT_EQ(hours.count, 3);
  EXPECT_EQ(hours.items[0].bucket, "2024-05-01T10:00:00Z");
  EXPECT_EQ(hours.items[0].total, 3);

  // Only the newest events are bucketed; a filter narrows them first.
  WAFTimeline newest = c.timeline(util::Context::Background(), 2, "day", EventFilter{});
  ASSERT_EQ(newest.count, 2);
  EXPECT_EQ(newest.items[0].bucket, "garbage");
  EXPECT_EQ(newest.items[1].bucket, "unknown");
  // Only the 403 event matches this action, so one day bucket holds a total of 1.
  EventFilter blocked;
  blocked.action = "BLOCKED_OR_INTERRUPTED";
  WAFTimeline b = c.timeline(util::Context::Background(), 0, "day", blocked);
  ASSERT_EQ(b.count, 1);
  EXPECT_EQ(b.items[0].bucket, "2024-05-01");
  EXPECT_EQ(b.items[0].total, 1);

  // No events: an empty array, never null.
  config::LogsConfig off = logs;
  // A disabled source yields no events, and the file status reports enabled as false.
  off.WAFAuditLogAnalytics.Enabled = false;
  WAFTimeline none = AuditLog(off.WAFAuditLogAnalytics, geo).timeline(util::Context::Background(), 0, "", EventFilter{});
  EXPECT_EQ(none.count, 0);
  EXPECT_NE(json::Encode(none)->find("\"items\": []"), std::string::npos);
  EXPECT_FALSE(none.file.enabled);
}

}  // namespace
}  // namespace gatewarden::logs
