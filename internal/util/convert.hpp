#pragma once
#include <cstdint>

#include "internal/json/value.hpp"

namespace gatewarden::util {

// Lenient integer view of a decoded value: numbers (literal text or double)
// are cut toward zero, strings give their leading decimal integer, anything
// else 0. Values beyond 64 bits saturate.
int64_t AnyToInt64(const json::Value& v);

}  // namespace gatewarden::util
