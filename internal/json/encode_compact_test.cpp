/*
 * Checks EncodeCompact on values built by Parse. Output must be one line with no blanks, use
 * QuoteString's escapes and keep members in the Object's stored order, so "a" comes out before "b"
 * whatever the input order. Nesting at the reader's depth limit must also come back intact.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/json/encode_compact.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::json {
namespace {

// Parses text in the given number mode. A parse error is recorded as a non-fatal failure that
// names the text, and the value is returned anyway, so the remaining cases still run.
Value parsed(const std::string& text, NumberMode mode) {
  ParseResult r = Parse(text, mode);
  EXPECT_FALSE(r.err) << text;
  return std::move(r.value);
}

// Float64 mode reads 2.50 as a double, which FormatFloat writes back as 2.5. Literal mode keeps
// 1.50e3 and a 21-digit integer exactly as written.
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

TEST(EncodeCompact, DeepNestingNeedsNoCallStack) {
  // As deep as the reader accepts; written without one call per level.
  std::string text(kMaxDepth - 1, '[');
  // The closing half mirrors the opening one, so nested empty arrays compact back to the input
  // text itself.
  text.append(kMaxDepth - 1, ']');
  EXPECT_EQ(EncodeCompact(parsed(text, NumberMode::Float64)), text);
}

// Encode rejects a non-finite number, but EncodeCompact writes FormatFloat's text for it, so the
// result here is not JSON.
TEST(EncodeCompact, NonFiniteNumbersAsText) {
  EXPECT_EQ(EncodeCompact(Value::Number(std::numeric_limits<double>::infinity())), "+Inf");
  EXPECT_EQ(EncodeCompact(Value::Number(std::numeric_limits<double>::quiet_NaN())), "NaN");
}

}  // namespace
}  // namespace gatewarden::json
