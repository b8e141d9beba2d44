/*
 * Tests the lenient converters with tables of cases: AnyToInt64 over every kind of value,
 * AnyToText and AnyToFloat64 over parsed documents, and the first-present-key lookups.
 */
#include "internal/util/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/json/parse.hpp"

namespace gatewarden::util {
namespace {

// These are the saturation limits expected when a value does not fit in 64 bits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(AnyToInt64, ByKindOfValue) {
  // Rows cover text (a leading integer after blanks, saturating past 64 bits), literal number
  // text, doubles, and other kinds that give 0. Example: "literal exact beyond 2^53" expects
  // 9007199254740993, which a double would round to 9007199254740992, so integer literals must be
  // read from their digits. "literal twenty digits" exceeds 9223372036854775807 and saturates to
  // kMax.
  struct Case {
    const char* name;
    json::Value v;
    int64_t want;
  } cases[] = {
      // nothing
      {"null", json::Value(), 0},
      // text: leading integer
      {"text 200 OK", json::Value("200 OK"), 200},
      {"text abc", json::Value("abc"), 0},
      {"text empty", json::Value(""), 0},
      {"text blanks and sign", json::Value("  \t-42x"), -42},
      {"text plus", json::Value("+7"), 7},
      {"text fraction stops", json::Value("12.9"), 12},
      {"text sign only", json::Value("-"), 0},
      {"text huge", json::Value("99999999999999999999999"), kMax},
      {"text huge negative", json::Value("-99999999999999999999999"), kMin},
      {"text min", json::Value("-9223372036854775808"), kMin},
      // literal numbers
      {"literal int", json::Value::NumberText("123"), 123},
      {"literal negative", json::Value::NumberText("-17"), -17},
      {"literal fraction", json::Value::NumberText("12.9"), 12},
      {"literal negative fraction", json::Value::NumberText("-12.9"), -12},
      {"literal exponent", json::Value::NumberText("3.7e2"), 370},
      {"literal exponent upper", json::Value::NumberText("1E3"), 1000},
      {"literal max", json::Value::NumberText("9223372036854775807"), kMax},
      {"literal exact beyond 2^53", json::Value::NumberText("9007199254740993"), 9007199254740993},
      {"literal twenty digits", json::Value::NumberText("12345678901234567890"), kMax},
      {"literal twenty digits negative", json::Value::NumberText("-12345678901234567890"), kMin},
      {"literal huge exponent", json::Value::NumberText("1e400"), kMax},
      {"literal tiny", json::Value::NumberText("1e-400"), 0},
      {"literal min", json::Value::NumberText("-9223372036854775808"), kMin},
      // machine integers and doubles
      {"int", json::Value::Int(-5), -5},
      {"double", json::Value::Number(12.9), 12},
      {"double negative", json::Value::Number(-12.9), -12},
      {"double huge", json::Value::Number(1e30), kMax},
      {"double huge negative", json::Value::Number(-1e30), kMin},
      {"double nan", json::Value::Number(std::nan("")), 0},
      {"double inf", json::Value::Number(INFINITY), kMax},
      // anything else
      {"true", json::Value(true), 0},
      {"false", json::Value(false), 0},
      {"object", json::Value(json::Object()), 0},
      {"array", json::Value(json::Array{json::Value::Int(5)}), 0},
  };
  // Each row carries its name, so a failing row is reported by name.
  for (const auto& c : cases) {
    EXPECT_EQ(AnyToInt64(c.v), c.want) << c.name;
  }
}

// Parses text in the given number mode. A parse error fails the current test, but the test goes on
// with whatever value the parse left.
json::Value parsed(const std::string& text, json::NumberMode mode) {
  json::ParseResult r = json::Parse(text, mode);
  EXPECT_FALSE(r.err) << text;
  return std::move(r.value);
}

// The text and float views of a field, as the log documents show them.
TEST(AnyToText, TextAndFloatOfEachKind) {
  // Each row gives a document, its number mode and both expected views. "0.00005" has decimal
  // exponent -5, below -4, so it prints as "5e-05". "999999" has exponent 5 and stays plain, while
  // "1500000" has exponent 6 and becomes "1.5e+06". Literal "1e400" keeps its text but reads as
  // infinite, so its float view is 0. " 1" gives 0 because the float view skips no blanks, unlike
  // the integer view.
  struct Case {
    const char* in;
    json::NumberMode mode;
    const char* text;
    double value;
  } cases[] = {
      {"null", json::NumberMode::Float64, "", 0},
      {R"("GET")", json::NumberMode::Float64, "GET", 0},
      {R"("+1.5")", json::NumberMode::Float64, "+1.5", 1.5},
      {R"("-2e3")", json::NumberMode::Float64, "-2e3", -2000},
      {R"(" 1")", json::NumberMode::Float64, " 1", 0},
      {R"("+-1")", json::NumberMode::Float64, "+-1", 0},
      {R"("1e999")", json::NumberMode::Float64, "1e999", 0},
      {"true", json::NumberMode::Float64, "true", 0},
      {"200", json::NumberMode::Float64, "200", 200},
      {"0.005", json::NumberMode::Float64, "0.005", 0.005},
      {"0.00005", json::NumberMode::Float64, "5e-05", 0.00005},
      {"999999", json::NumberMode::Float64, "999999", 999999},
      {"1500000", json::NumberMode::Float64, "1.5e+06", 1500000},
      {"-0.25", json::NumberMode::Float64, "-0.25", -0.25},
      {"1e400", json::NumberMode::Literal, "1e400", 0},
      {R"([1, "a"])", json::NumberMode::Float64, R"([1,"a"])", 0},
      {R"({"k": {}})", json::NumberMode::Float64, R"({"k":{}})", 0},
  };
  for (const Case& c : cases) {
    const json::Value v = parsed(c.in, c.mode);
    EXPECT_EQ(AnyToText(v), c.text) << c.in;
    EXPECT_EQ(AnyToFloat64(v), c.value) << c.in;
  }
  // The pointer overloads treat nullptr as an absent field.
  EXPECT_EQ(AnyToText(nullptr), "");
  EXPECT_EQ(AnyToFloat64(nullptr), 0);
}

TEST(FirstPresent, FirstPresentKeyWinsEvenWhenNull) {
  const json::Value v = parsed(R"({"b": null, "c": 3, "a": "x"})", json::NumberMode::Float64);
  const json::Object& o = v.as_object();
  // "b" wins although its value is null; "z" is skipped because it is absent.
  EXPECT_EQ(FirstPresent(o, {"z", "b", "c"}), o.find("b"));
  EXPECT_EQ(FirstPresent(o, {"z", "y"}), nullptr);
  // Here "b" is found first, so its null gives "" rather than the "3" of "c".
  EXPECT_EQ(FirstText(o, {"b", "c"}), "");
  EXPECT_EQ(FirstText(o, {"z", "c", "a"}), "3");
  // An empty key list finds nothing.
  EXPECT_EQ(FirstText(o, {}), "");
}

}  // namespace
}  // namespace gatewarden::util
