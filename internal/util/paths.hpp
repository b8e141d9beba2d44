#pragma once
#include <string>
#include <string_view>

namespace gatewarden::util {

// Lexical path cleaning: repeated slashes folded, "." segments dropped, ".."
// resolved (never above the root of a rooted path), no trailing slash; "."
// for an empty result. "a/../.." is "..", "/.." is "/", "" is ".".
std::string CleanPath(std::string_view p);

}  // namespace gatewarden::util
