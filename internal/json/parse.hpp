#pragma once
// JSON reader.
//
//   json::ParseResult r = json::Parse(body, json::NumberMode::Literal);
//   if (r.err) { /* *r.err: "unexpected end of JSON input", ... */ }
//   json::Value doc = std::move(r.value);
//
// Only the first JSON value of the text is decoded: leading white space is
// skipped and whatever follows the first complete value is never looked at.
// Invalid UTF-8 inside strings becomes U+FFFD (one per bad byte sequence as
// Go's decoder does it) rather than failing; nesting may go 10000 deep.
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace gatewarden::json {

enum class NumberMode {
  Literal,  // each number keeps its exact text (nginx documents)
  Float64,  // each number becomes a double (log objects)
};

struct ParseResult {
  Value value;                     // null on error
  std::optional<std::string> err;  // set on empty, truncated or malformed input
};

ParseResult Parse(std::string_view text, NumberMode mode);

// The deepest nesting Parse accepts.
inline constexpr std::size_t kMaxDepth = 10000;

}  // namespace gatewarden::json
