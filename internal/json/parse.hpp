#pragma once
// JSON reader.
//
//   json::ParseResult r = json::Parse(body, json::NumberMode::Literal);
//   if (r.err) { /* *r.err: "unexpected end of JSON input", ... */ }
//   json::Value doc = std::move(r.value);
//
// Only the first JSON value of the text is decoded: leading white space is
// skipped and whatever follows the first complete value is never looked at.
// Invalid UTF-8 inside strings becomes U+FFFD (one per byte that does not
// start a complete, valid sequence) rather than failing; nesting may go 10000 deep.
//
// The text is read once, whatever it holds: repairs (bad UTF-8, escaped
// UTF-16 surrogates without their partner) are made in the same pass, and a
// text that fails is not read again. Deep documents are safe on threads with
// a small stack: when the calling thread has too little stack left for
// kMaxDepth levels of the underlying parser, the text is read on a helper
// thread with enough.
//
// A caller with a time limit passes a stop function:
//
//   json::ParseOptions opt;
//   opt.stop = [&] { return ctx.Done() ? ctx.Err() : std::string(); };
//   json::ParseResult r = json::Parse(body, json::NumberMode::Literal, opt);
#include <cstddef>
#include <functional>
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

struct ParseOptions {
  // Asked every few thousand values (from the reading thread): a non-empty
  // answer stops the reading, which fails with that text as its error.
  std::function<std::string()> stop;
  // A key repeated inside one object keeps its last value; with this set, a
  // key repeated inside a header object (the value of a member named
  // "headers", any letter case) whose values are all strings keeps them all,
  // joined with ", " in document order (how HTTP reads repeated header lines
  // of a list, and how ModSecurity's audit log writes them: one member per
  // line).
  bool joinRepeatedStrings = false;
};

ParseResult Parse(std::string_view text, NumberMode mode, const ParseOptions& options = {});

// The deepest nesting Parse accepts.
inline constexpr std::size_t kMaxDepth = 10000;

}  // namespace gatewarden::json
