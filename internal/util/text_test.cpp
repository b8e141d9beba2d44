/*
 * Table-driven checks of the text helpers: trimming of ASCII and multi-byte blanks,
 * leading-integer parsing at and beyond the 64-bit limits, ASCII case functions, HTTP date
 * formatting and parsing, and hex digit values.
 */
#include "internal/util/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gatewarden::util {
namespace {

TEST(Text, TrimSpaceTakesASCIIAndUnicodeBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},           // line separator, next line
      {"\xC2x\xC2", "\xC2x\xC2"},               // a broken sequence is not space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero width space is not white space
  };
  // Streaming c.in names the failing input in the report.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, ParseLeadingIntSaturatesAndFlagsOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    int64_t value;
    bool digits, overflow;
  } cases[] = {
      {"", 0, false, false},
      {"-", 0, false, false},
      {"+12abc", 12, true, false},
      {"-0042x", -42, true, false},
      {" 5", 0, false, false},
      {"9223372036854775807", kMax, true, false},
      {"9223372036854775808", kMax, true, true},
      {"-9223372036854775808", kMin, true, false},
      {"-9223372036854775809", kMin, true, true},
      {"99999999999999999999999", kMax, true, true},
  };
  // " 5" gives no digits because leading space is not skipped; the pairs around
  // 9223372036854775807 and -9223372036854775808 test that each limit itself parses exactly while
  // one more flags overflow.
  for (const auto& c : cases) {
    LeadingInt n = ParseLeadingInt(c.in);
    EXPECT_EQ(n.value, c.value) << c.in;
    EXPECT_EQ(n.digits, c.digits) << c.in;
    EXPECT_EQ(n.overflow, c.overflow) << c.in;
  }
}

TEST(Text, CaseAndDates) {
  // The non-ASCII bytes pass through unchanged; only A-Z are lowered.
  EXPECT_EQ(ToLowerASCII("MiXeD-Ä"), "mixed-Ä");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("Host", "Hos"));
  EXPECT_EQ(LowerFirstASCII("No such file"), "no such file");
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // 1136214245 is the same instant written in each of the three accepted forms, so all three parse
  // to it.
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT trailing"), -1);
}

TEST(Text, HexDigits) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexValue(digits[i]), want[i]) << digits[i];
  // The length 8 is given because the literal holds a \x00, which would end a string built from
  // the pointer alone.
  for (char c : std::string("gG/:@`\x00\xff", 8)) EXPECT_FALSE(IsHexDigit(c)) << int(c);
}

}  // namespace
}  // namespace gatewarden::util
