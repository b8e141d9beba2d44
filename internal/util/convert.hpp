#pragma once
// Lenient views of a decoded value, for fields whose producers disagree on
// their type (a status as 200 or "200", a time as a number or a text) and
// fields that go by several names.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace gatewarden::util {

// Integer view: numbers (literal text or double) are cut toward zero,
// strings give their leading decimal integer, anything else 0. Values
// beyond 64 bits saturate.
int64_t AnyToInt64(const json::Value& v);

// Float view: a number as it is, a text parsed as a decimal float (an
// optional sign, no blanks); anything else, unparsable text and non-finite
// results give 0.
double AnyToFloat64(const json::Value* v);
double AnyToFloat64(const json::Value& v);

// Text view: none or null -> "", a string as it is, a number as its
// shortest round-trip digits (exponent form below 1e-4 and from 1e6: 200,
// 0.005, 1.5e+06; a literal number beyond any double as written), a
// boolean as true/false, an array or object as its compact JSON text
// (json::EncodeCompact).
std::string AnyToText(const json::Value* v);
std::string AnyToText(const json::Value& v);

// The first of keys that the object holds (whatever its value, null
// included), or nullptr when it holds none of them.
const json::Value* FirstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys);

// Text view of the first present key ("" when none is present).
std::string FirstText(const json::Object& obj, std::initializer_list<std::string_view> keys);

}  // namespace gatewarden::util
