/*
 * Table tests for the configuration's value conversions. Durations go through Parsed YAML; clean,
 * boolv, intv, floatv and base are called directly. Each row streams its input on failure, so the
 * failing case is named in the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "internal/config/config.hpp"
#include "internal/config/config_test_support.hpp"

namespace gatewarden::config {
namespace {

using testing_support::Parsed;

// Durations: the value after the key, and the resulting time limit in ns
// (-1: invalid, the previous value 3 s stays).
TEST(Durations, UnitsSignsAndLimits) {
  // The limits follow 63 bits. "9223372036854775808ns" totals exactly 2^63, which is accepted only
  // when negated. "2562048h" is 2562048 × 3600e9 ≈ 9.2234e18, just past 2^63. In "1.0000000001s"
  // the fraction 1 over a scale of 1e10 adds 1e9/1e10 = 0.1 ns, which truncates to 0. "00" has
  // digits but no unit, and only a lone "0" may go without one.
  const struct {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"1500ms", 1500000000},
      {"1m30s", 90000000000},
      {"0.5s", 500000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"2h45m", 9900000000000},
      {"-1.5h", -5400000000000},
      {"+10us", 10000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"7ns", 7},
      {"1.0000000001s", 1000000000},
      {"0", 0},
      {"-0", 0},
      {"'250ms'", 250000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808ns", -1},
      {"2562048h", -1},
      {"99999999999999999999s", -1},
      {"5", -1},
      {"00", -1},
      {"", -1},
      {"-", -1},
      {".s", -1},
      {"1S", -1},
      {"1 s", -1},
      {"1sec", -1},
      {"s", -1},
      {"1.5.5s", -1},
  };
  for (const auto& tc : cases) {
    // The timeout key appears twice: the first sets 3 s, the second the case's text, so an invalid
    // text shows up as the 3 s staying.
    Config c = Parsed("nginx:\n  timeout: 3s\n  timeout: " + tc.text + "\nhealth:\n  window: " + tc.text + "\n");
    const int64_t want = tc.ns == -1 ? 3000000000 : tc.ns;
    EXPECT_EQ(c.Nginx.Timeout.count(), want) << tc.text;
    // The health window has no earlier entry, so an invalid text leaves its default of 60 s.
    EXPECT_EQ(c.Health.Window.count(), tc.ns == -1 ? 60000000000 : tc.ns) << tc.text;
  }
}

// clean trims blanks (the cases expect no-break and ideographic spaces too) and then strips any
// run of quote characters from each end on its own. Unmatched quotes therefore go too, while inner
// ones and blanks inside the quotes stay.
TEST(Conversions, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \"a\"  ", "a"},       {"'\"a\"'", "a"},        {"\"a", "a"},          {"\"\"", ""},
      {"\"a b\" ", "a b"},      {"\" 'x' \"", " 'x' "},  {"a\"b'c", "a\"b'c"},  {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\t\v\f x \r", "x"},     {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

// Only the five words count as true, after trimming, unquoting and lowercasing; near misses such
// as "enable" or "yes please" are false.
TEST(Conversions, Boolv) {
  for (const char* t : {"1", "on", "Yes", "TRUE", "enabled", " yes ", "\"On\"", "' true '"}) {
    EXPECT_TRUE(boolv(t)) << t;
  }
  for (const char* t : {"", "0", "off", "no", "2", "false", "y", "t", "enable", "yes please"}) {
    EXPECT_FALSE(boolv(t)) << t;
  }
}

// Out-of-range magnitudes clamp to the nearest limit. Any non-digit gives 0, even one after digits
// that already overflow, and hex, exponent and fraction forms give 0 as well.
TEST(Conversions, Intv) {
  constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
  const std::pair<std::string, int64_t> cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {" '5' ", 5},
      {"9223372036854775807", kMaxI},
      {"9223372036854775808", kMaxI},
      {"99999999999999999999999", kMaxI},
      {"-9223372036854775808", kMinI},
      {"-9223372036854775809", kMinI},
      {"-99999999999999999999999", kMinI},
      {"99999999999999999999x", 0},
      {"1_000", 0},
      {"12abc", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1.0", 0},
      {"", 0},
      {"-", 0},
      {"+-1", 0},
      {"many", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(intv(in), want) << in;
}

// Malformed text gives 0. "0x10" lacks the binary exponent a hexadecimal real needs, and a sign is
// accepted only before an infinity, so "+nan" is 0. Magnitudes past the double range become signed
// infinities.
TEST(Conversions, Floatv) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, double> cases[] = {
      {"0.25", 0.25},  {"1e3", 1000},     {"1E-2", 0.01},      {"+.5", 0.5},      {"5.", 5},
      {"-0.05", -0.05}, {"\"0.2\"", 0.2}, {" 1 ", 1},          {"inf", inf},      {"+Inf", inf},
      {"-Infinity", -inf}, {"INFINITY", inf}, {"1e400", inf}, {"-1e400", -inf},  {"1e-400", 0},
      {"0x1p-2", 0.25}, {"0X1.8P1", 3},   {"infin", 0},        {"+nan", 0},       {"0x10", 0},
      {"1_000", 0},    {"1,5", 0},        {"abc", 0},          {"", 0},           {".", 0},
      {"1e", 0},       {"e5", 0},         {"1.2.3", 0},        {"1e+", 0},        {"--1", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(floatv(in), want) << in;
  EXPECT_TRUE(std::isnan(floatv("nan")));
  EXPECT_TRUE(std::isnan(floatv("NaN")));
  // The smallest subnormal is read exactly rather than flushed to zero.
  EXPECT_EQ(floatv("4.9e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(floatv("0.1"), 0.1);
}

// Trailing slashes are stripped after the leading one is added, so "/" and "///" both end up
// empty; only an empty input yields the default.
TEST(Conversions, Base) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/gatewarden"}, {"/", ""},       {"///", ""},  {"edge/", "/edge"},
      {"/a/b//", "/a/b"},  {"/x", "/x"},    {"\"/q\"", "/\"/q\""},  // no quote removal here
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base(in), want) << in;
}

}  // namespace
}  // namespace gatewarden::config
