#pragma once
// A decoded value as text or as a float: the compact JSON text of any value
// (for values shown inside other text), the text and float views of a field,
// and the first-present key rule of fields that go by several names.
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace gatewarden::json {

// v as one line of JSON text: no blanks, no trailing newline, the writer's
// string escapes (QuoteString), object members in their stored order,
// literal numbers as given and doubles by FormatFloat (a non-finite one as
// "NaN", "+Inf" or "-Inf", so the text is then not JSON). For values shown
// inside other text; nesting depth costs heap, not stack.
std::string EncodeCompact(const Value& v);

// Text of a value: none or null -> "", a string as it is, a number as its
// shortest round-trip digits (exponent form below 1e-4 and from 1e6: 200,
// 0.005, 1.5e+06; a literal number beyond any double as written), a
// boolean as true/false, an array or object as its compact JSON text
// (EncodeCompact).
std::string Text(const Value* v);
std::string Text(const Value& v);

// Float of a value: a number as it is, a text parsed as a decimal float (an
// optional sign, no blanks); anything else, unparsable text and non-finite
// results give 0.
double Float(const Value* v);
double Float(const Value& v);

// The first of keys that the object holds (whatever its value, null
// included), or nullptr when it holds none of them.
const Value* FirstPresent(const Object& obj, std::initializer_list<std::string_view> keys);

// Text of the first present key ("" when none is present).
std::string FirstText(const Object& obj, std::initializer_list<std::string_view> keys);

}  // namespace gatewarden::json
