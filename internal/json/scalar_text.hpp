#pragma once
// Scalar texts shared by the writer's parts.
#include <string_view>

namespace gatewarden::json::detail {

// Writes the text of d at p (at most 40 bytes) and returns its end; a
// non-finite d gives "NaN", "+Inf" or "-Inf".
char* formatFloat(char* p, double d);

// Whether s follows the JSON number grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s);

}  // namespace gatewarden::json::detail
