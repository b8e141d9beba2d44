// The access page's filter: its matcher on events, its parameters and their
// errors, and filtered pages read from real files in both log layouts.
#include "internal/collectors/logs/access_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;

// Every filter in these tests is meant to be valid: a rejected one fails the test with the
// parser's message and still returns r.filter as it stands.
AccessFilter parsed(const AccessFilterParams& p) {
  AccessFilterResult r = parseAccessFilter(p);
  EXPECT_EQ(r.badParam, "") << r.error;
  return r.filter;
}

TEST(AccessFilter, MatchesEveryConditionTogether) {
  TrafficEvent e;
  e.timed = true;
  e.epoch = 1765929600;  // 2025-12-17T00:00:00Z
  e.status = 403;
  e.path = "/login/form";
  e.client = "203.0.113.7";
  e.userAgent = "Mozilla/5.0 (X11) sqlmap/1.7";
  struct Case {
    AccessFilterParams p;
    bool match;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{.status = "4xx"}, true},
      {{.status = "403,500"}, true},
      {{.status = "2xx,404"}, false},
      {{.path = "/login"}, true},
      {{.path = "/form"}, false},
      {{.client = "203.0.113.7"}, true},
      {{.client = "203.0.113.70"}, false},
      {{.from = "2025-12-17T00:00:00Z", .to = "1765929600"}, true},
      {{.from = "2025-12-17T00:00:01Z"}, false},
      {{.userAgent = "SQLMAP"}, true},
      {{.userAgent = "x11) sql"}, true},
      {{.userAgent = "curl"}, false},
      {{.status = "403", .path = "/login", .client = "203.0.113.7", .userAgent = "mozilla"}, true},
      {{.status = "403", .path = "/login", .client = "203.0.113.7", .userAgent = "nikto"}, false},
  };
  for (const Case& c : cases) {
    const AccessFilter f = parsed(c.p);
    EXPECT_EQ(f.matches(e), c.match) << c.p.status << "|" << c.p.path << "|" << c.p.client << "|" << c.p.from << "|"
                                     << c.p.userAgent;
  }
  // An agent condition leaves out events without a user agent.
  e.userAgent.clear();
  EXPECT_FALSE(parsed({.userAgent = "a"}).matches(e));
}

TEST(AccessFilter, BadValuesNameTheirParameter) {
  struct Case {
    AccessFilterParams p;
    const char* param;
  };
  // A range whose to lies before its from is reported against to.
  const std::vector<Case> cases = {
      {{.status = "4yy"}, "status"},
      {{.status = "600"}, "status"},
      {{.path = std::string(2049, 'a')}, "path"},
      {{.client = std::string(257, '1')}, "client"},
      {{.from = "yesterday"}, "from"},
      {{.to = "-5"}, "to"},
      {{.from = "200", .to = "100"}, "to"},
      {{.userAgent = std::string(513, 'u')}, "userAgent"},
  };
  for (const Case& c : cases) {
    AccessFilterResult r = parseAccessFilter(c.p);
    EXPECT_EQ(r.badParam, c.param);
    EXPECT_FALSE(r.error.empty());
  }
  // Exactly 512 bytes is still accepted, the other side of the 513-byte case above.
  EXPECT_EQ(parseAccessFilter({.userAgent = std::string(512, 'u')}).badParam, "");
}

struct AccessFile {
  TempDir dir;
  config::LogsConfig logs;
  config::GeoIPConfig geo;
  AccessFile(const std::string& name, const std::string& content, const std::string& format) {
    logs.AccessLogAnalytics.Path = dir.Write(name, content);
    logs.AccessLogAnalytics.Format = format;
    // Every database path names a file that is never written, so lookups find no database, and the
    // fallback has an empty country code.
    geo.CountryDB = geo.CityDB = geo.ASNDB = dir.path() + "/none.mmdb";
    geo.Fallback.CountryCode = "";
  }
  NginxAccessPage page(int64_t limit, int64_t offset, const AccessFilterParams& p) const {
    const AccessFilter f = parsed(p);
    return logs::AccessLog(logs.AccessLogAnalytics, geo).page(util::Context::Background(), limit, offset, &f);
  }
};

// Request i: status 403 every third, else 200; client .1 for even i.
std::string jsonLines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // Minutes are zero-padded below 10, so line i is stamped 06:0i or 06:ii; n carries i so that a
    // page's events can be told apart through raw.
    s += R"({"time":"2026-12-17T06:)" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
         R"(:00+00:00","remote_addr":"192.0.2.)" + std::to_string(i % 2 ? 2 : 1) + R"(","status":)" +
         (i % 3 == 0 ? "403" : "200") + R"(,"request_uri":"/p)" + std::to_string(i) + R"(?q=1","user_agent":"UA-)" +
         std::to_string(i) + R"(","n":)" + std::to_string(i) + "}\n";
  }
  return s;
}

std::vector<int> numbers(const NginxAccessPage& p) {
  std::vector<int> out;
  if (p.events)
    for (const auto& e : *p.events) out.push_back(static_cast<int>(e.raw.get("n").as_double()));
  return out;
}

TEST(AccessFilterPage, CountsAndPagesTheFilteredSet) {
  AccessFile log("access.jsonl", jsonLines(12), "json");
  // 403s are 0, 3, 6, 9: newest first, paged two at a time.
  NginxAccessPage p = log.page(2, 0, {.status = "403"});
  // Of the twelve lines, 0, 3, 6 and 9 have status 403; newest first, the first page of two is 9
  // and 6, which leaves 3 and 0 for offset 2.
  EXPECT_EQ(numbers(p), (std::vector<int>{9, 6}));
  EXPECT_EQ(p.page.totalAvailableInWindow, 4);
  EXPECT_TRUE(p.page.hasNext);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(numbers(log.page(2, 2, {.status = "403"})), (std::vector<int>{3, 0}));
  // Conditions together: 403 from .1 (even) in 06:02..06:08.
  p = log.page(10, 0, {.status = "4xx", .client = "192.0.2.1", .from = "2026-12-17T06:02:00Z", .to = "2026-12-17T06:08:00Z"});
  // Within 06:02..06:08 the only even multiple of three is 6, so one event is left.
  EXPECT_EQ(numbers(p), (std::vector<int>{6}));
  EXPECT_EQ(p.page.totalAvailableInWindow, 1);
  // The path condition sees the path without its query; the agent one any case.
  EXPECT_EQ(numbers(log.page(10, 0, {.path = "/p1"})), (std::vector<int>{11, 10, 1}));
  EXPECT_EQ(numbers(log.page(10, 0, {.userAgent = "ua-7"})), (std::vector<int>{7}));
  // Nothing matches: an empty list, not null.
  p = log.page(10, 0, {.client = "198.51.100.1"});
  ASSERT_TRUE(p.events);
  EXPECT_TRUE(p.events->empty());
  EXPECT_EQ(p.page.totalAvailableInWindow, 0);
}

TEST(AccessFilterPage, TextLinesKeepTheirUnmatchedCount) {
  std::string lines;
  for (int i = 0; i < 6; ++i) {
    lines += "192.0.2." + std::to_string(i) + " - - [17/Dec/2026:06:0" + std::to_string(i) +
             ":00 +0000] \"GET /t" + std::to_string(i) + " HTTP/1.1\" " + (i % 2 ? "404" : "200") +
             " 5 \"-\" \"agent-" + std::to_string(i) + "\"\n";
    // Each of the six good lines is followed by one that fails the format, which gives the six
    // unmatched lines checked below.
    lines += "not a line of the format\n";
  }
  AccessFile log("access.log", lines, "combined");
  NginxAccessPage p = log.page(10, 0, {.status = "404"});
  ASSERT_TRUE(p.events);
  ASSERT_EQ(p.events->size(), 3u);
  EXPECT_EQ(p.events->at(0).remoteAddr, "192.0.2.5");
  EXPECT_EQ(p.page.totalAvailableInWindow, 3);
  EXPECT_EQ(p.unmatchedLines, 6);  // the filtered-out lines are not unmatched ones
  // Only agent-2 matches; offset 1 passes over it, so the page is empty while the total still
  // counts it.
  p = log.page(1, 1, {.userAgent = "AGENT-2"});
  EXPECT_EQ(p.page.totalAvailableInWindow, 1);
  ASSERT_TRUE(p.events);
  EXPECT_TRUE(p.events->empty());
  // A page deeper than the held items walks twice and leaves the count out.
  p = log.page(10, 400, {.status = "404"});
  EXPECT_EQ(p.page.totalAvailableInWindow, 3);
  EXPECT_FALSE(p.unmatchedLines);
}

}  // namespace
}  // namespace gatewarden::logs
