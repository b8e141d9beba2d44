#pragma once
// Case helpers of the audit views: filters compare country codes, actions,
// categories and severity names without regard to case, and the category and
// free-text probes are lower-cased. Bytes outside ASCII are kept as they are.
#include <string>
#include <string_view>

#include "internal/util/text.hpp"

namespace gatewarden::logs {

using util::EqualFoldASCII;
using util::ToLowerASCII;

// Appends s lower-cased to out.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = util::ToLowerASCII(out[i]);
}

inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace gatewarden::logs
