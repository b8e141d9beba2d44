#pragma once
// Compact JSON text of one value, beside the indenting writer of encode.hpp.
#include <string>

#include "internal/json/value.hpp"

namespace gatewarden::json {

// v as one line of JSON text: no blanks, no trailing newline, the writer's
// string escapes (QuoteString), object members in their stored order,
// literal numbers as given and doubles by FormatFloat (a non-finite one as
// "NaN", "+Inf" or "-Inf", so the text is then not JSON). For values shown
// inside other text; nesting depth costs heap, not stack.
std::string EncodeCompact(const Value& v);

}  // namespace gatewarden::json
