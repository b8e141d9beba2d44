/*
 * Checks parseLogRange against a table of parameter sets, using a fixed now and an optional time
 * of the last switch. It then checks the texts echoRange gives and the inclusive bounds of a
 * LogRange. Error rows expect only the named parameter, no range and a non-empty message. Valid
 * rows expect exact from, to and sinceSwitch.
 */
#include "internal/collectors/logs/log_range.hpp"

#include <gtest/gtest.h>

namespace gatewarden::logs {
namespace {

// A fixed now makes every expected bound exact. The +01:00 row lands an hour before its Z twin:
// kNow - 7200 against kNow - 3600.
constexpr double kNow = 1797537600;  // 2026-12-17T20:00:00Z

TEST(LogRange, ParametersTable) {
  struct Case {
    LogRangeParams p;
    std::optional<double> lastSwitch;
    // Expected bounds, read only when badParam is empty and some parameter is given.
    double from, to;
    bool sinceSwitch;
    std::string badParam;
  };
  // The error rows cover each path. A bare "5" lacks a unit, and "-5" as from parses as a negative
  // number. A switch at kNow + 60 puts to before from, so to is named.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, 0, false, ""},  // no range at all
      {{"", "", "5m", ""}, std::nullopt, kNow - 300, kNow, false, ""},
      {{"", "", "90s", ""}, std::nullopt, kNow - 90, kNow, false, ""},
      {{"", "", "24h", ""}, std::nullopt, kNow - 86400, kNow, false, ""},
      {{"", "", "7d", ""}, std::nullopt, kNow - 7 * 86400, kNow, false, ""},
      {{"", "1797530400", "1h", ""}, std::nullopt, 1797530400 - 3600, 1797530400, false, ""},  // last hour before to
      {{"2026-12-17T19:00:00Z", "", "", ""}, std::nullopt, kNow - 3600, kNow, false, ""},
      {{"2026-12-17T19:00:00+01:00", "2026-12-17T19:30:00Z", "", ""}, std::nullopt, kNow - 7200, kNow - 1800, false, ""},
      {{"", "1797530400", "", ""}, std::nullopt, 0, 1797530400, false, ""},
      {{"", "", "", "switch"}, kNow - 42, kNow - 42, kNow, true, ""},
      // Errors name their parameter.
      {{"", "", "", "switch"}, std::nullopt, 0, 0, false, "since"},
      {{"", "", "", "yesterday"}, kNow, 0, 0, false, "since"},
      {{"", "", "5m", "switch"}, kNow, 0, 0, false, "since"},
      {{"1797530400", "", "5m", ""}, std::nullopt, 0, 0, false, "last"},
      {{"1797530400", "", "", "switch"}, kNow, 0, 0, false, "since"},
      {{"", "", "5", ""}, std::nullopt, 0, 0, false, "last"},
      {{"", "", "0m", ""}, std::nullopt, 0, 0, false, "last"},
      {{"", "", "-5m", ""}, std::nullopt, 0, 0, false, "last"},
      {{"", "", "5w", ""}, std::nullopt, 0, 0, false, "last"},
      {{"", "", "367d", ""}, std::nullopt, 0, 0, false, "last"},
      {{"", "", "99999999999999d", ""}, std::nullopt, 0, 0, false, "last"},
      {{"yesterday", "", "", ""}, std::nullopt, 0, 0, false, "from"},
      {{"-5", "", "", ""}, std::nullopt, 0, 0, false, "from"},
      {{"", "soon", "", ""}, std::nullopt, 0, 0, false, "to"},
      {{"1797530400", "1797520000", "", ""}, std::nullopt, 0, 0, false, "to"},  // reversed
      {{"", "", "", "switch"}, kNow + 60, 0, 0, false, "to"},                   // a switch after now
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from=" + c.p.from + " to=" + c.p.to + " last=" + c.p.last + " since=" + c.p.since);
    const LogRangeResult r = parseLogRange(c.p, kNow, c.lastSwitch);
    EXPECT_EQ(r.badParam, c.badParam);
    // bad resets the range, so an error row never carries one.
    if (!c.badParam.empty()) {
      EXPECT_FALSE(r.range);
      EXPECT_FALSE(r.error.empty());
      continue;
    }
    // No parameter at all gives no range and no error.
    if (!c.p.given()) {
      EXPECT_FALSE(r.range);
      continue;
    }
    // ASSERT ends the row before an empty optional would be dereferenced.
    ASSERT_TRUE(r.range);
    EXPECT_DOUBLE_EQ(r.range->from, c.from);
    EXPECT_DOUBLE_EQ(r.range->to, c.to);
    EXPECT_EQ(r.range->sinceSwitch, c.sinceSwitch);
  }
}

TEST(LogRange, EchoAndBounds) {
  const LogRange r{kNow - 300, kNow, false};
  EXPECT_EQ(echoRange(r), (RangeEcho{"2026-12-17T19:55:00Z", "2026-12-17T20:00:00Z", false}));
  EXPECT_DOUBLE_EQ(r.seconds(), 300);
  EXPECT_TRUE(r.contains(kNow - 300));
  EXPECT_TRUE(r.contains(kNow));
  // contains is inclusive at both ends, so a millisecond past to falls outside.
  EXPECT_FALSE(r.contains(kNow + 0.001));
  // seconds is 0 for an empty range, and it is also 0 when to is before from.
  EXPECT_DOUBLE_EQ((LogRange{kNow, kNow, false}.seconds()), 0);
}

}  // namespace
}  // namespace gatewarden::logs
