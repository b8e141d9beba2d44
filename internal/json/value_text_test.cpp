// Values as text: compact JSON, and the text and float views of fields.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/json/parse.hpp"
#include "internal/json/value_text.hpp"

namespace gatewarden::json {
namespace {

// Parses text in the given number mode and reports a parse error against that input as a non-fatal
// failure. It then moves the value out of the result, so each case builds its value in a single
// expression.
Value parsed(const std::string& text, NumberMode mode) {
  ParseResult r = Parse(text, mode);
  EXPECT_FALSE(r.err) << text;
  return std::move(r.value);
}

// The first case expects "a" before "b" although "b" comes first in the input, so members are
// written in the object's stored order, not the order they were read in. Float64 mode turns "2.50"
// into 2.5, while Literal mode keeps "1.50e3" and the 21-digit integer exactly as written.
TEST(EncodeCompact, OneLineInTheWritersForm) {
  struct Case {
    const char* in;
    NumberMode mode;
    const char* want;
  } cases[] = {
      {R"({ "b": [1, 2.50, {"x": null}], "a": {} })", NumberMode::Float64, R"({"a":{},"b":[1,2.5,{"x":null}]})"},
      {R"([ [], [[]], {"k": [true, false]} ])", NumberMode::Float64, R"([[],[[]],{"k":[true,false]}])"},
      {R"({"n": 1.50e3, "big": 123456789012345678901})", NumberMode::Literal,
       R"({"big":123456789012345678901,"n":1.50e3})"},
      {R"(["<a&b>", "q\"\\", "\u2028"])", NumberMode::Float64, R"(["\u003ca\u0026b\u003e","q\"\\","\u2028"])"},
      {R"(1e-7)", NumberMode::Float64, "1e-7"},
      {R"("plain")", NumberMode::Float64, R"("plain")"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeCompact(parsed(c.in, c.mode)), c.want) << c.in;
}

// The text is kMaxDepth - 1 nested empty arrays, and it must come back unchanged.
TEST(EncodeCompact, DeepNestingNeedsNoCallStack) {
  // As deep as the reader accepts; written without one call per level.
  std::string text(kMaxDepth - 1, '[');
  text.append(kMaxDepth - 1, ']');
  EXPECT_EQ(EncodeCompact(parsed(text, NumberMode::Float64)), text);
}

// These are FormatFloat's texts for non-finite doubles; EncodeCompact passes them through even
// though they are not JSON.
TEST(EncodeCompact, NonFiniteNumbersAsText) {
  EXPECT_EQ(EncodeCompact(Value::Number(std::numeric_limits<double>::infinity())), "+Inf");
  EXPECT_EQ(EncodeCompact(Value::Number(std::numeric_limits<double>::quiet_NaN())), "NaN");
}

// The text and float views of a field, as the log documents show them.
TEST(ValueText, TextAndFloatOfEachKind) {
  // Each case checks both views of one value. The number cases trace the exponent rule: 0.00005
  // has exponent -5 (< -4), giving "5e-05"; 1500000 has exponent 6, giving "1.5e+06"; 999999 has
  // exponent 5, so it stays plain. In Literal mode, 1e400 is infinite as a double, so Text gives
  // the written text and Float gives 0.
  struct Case {
    const char* in;
    NumberMode mode;
    const char* text;
    double value;
  } cases[] = {
      {"null", NumberMode::Float64, "", 0},
      {R"("GET")", NumberMode::Float64, "GET", 0},
      {R"("+1.5")", NumberMode::Float64, "+1.5", 1.5},
      {R"("-2e3")", NumberMode::Float64, "-2e3", -2000},
      {R"(" 1")", NumberMode::Float64, " 1", 0},
      {R"("+-1")", NumberMode::Float64, "+-1", 0},
      {R"("1e999")", NumberMode::Float64, "1e999", 0},
      {"true", NumberMode::Float64, "true", 0},
      {"200", NumberMode::Float64, "200", 200},
      {"0.005", NumberMode::Float64, "0.005", 0.005},
      {"0.00005", NumberMode::Float64, "5e-05", 0.00005},
      {"999999", NumberMode::Float64, "999999", 999999},
      {"1500000", NumberMode::Float64, "1.5e+06", 1500000},
      {"-0.25", NumberMode::Float64, "-0.25", -0.25},
      {"1e400", NumberMode::Literal, "1e400", 0},
      {R"([1, "a"])", NumberMode::Float64, R"([1,"a"])", 0},
      {R"({"k": {}})", NumberMode::Float64, R"({"k":{}})", 0},
  };
  for (const Case& c : cases) {
    const Value v = parsed(c.in, c.mode);
    EXPECT_EQ(Text(v), c.text) << c.in;
    EXPECT_EQ(Float(v), c.value) << c.in;
  }
  // A null pointer gives the empty text and 0.
  EXPECT_EQ(Text(nullptr), "");
  EXPECT_EQ(Float(nullptr), 0);
}

// A present key stops the search even when its value is null, so {"b","c"} yields "" rather than
// "3". An empty key list finds nothing and gives "".
TEST(ValueText, FirstPresentKeyWinsEvenWhenNull) {
  const Value v = parsed(R"({"b": null, "c": 3, "a": "x"})", NumberMode::Float64);
  const Object& o = v.as_object();
  EXPECT_EQ(FirstPresent(o, {"z", "b", "c"}), o.find("b"));
  EXPECT_EQ(FirstPresent(o, {"z", "y"}), nullptr);
  EXPECT_EQ(FirstText(o, {"b", "c"}), "");
  EXPECT_EQ(FirstText(o, {"z", "c", "a"}), "3");
  EXPECT_EQ(FirstText(o, {}), "");
}

}  // namespace
}  // namespace gatewarden::json
