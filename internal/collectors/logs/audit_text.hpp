#pragma once
// ASCII case helpers of the audit views: filters compare country codes,
// actions, categories and severity names without regard to case, and the
// category and free-text probes are lower-cased. Bytes outside ASCII are
// kept as they are.
#include <string>
#include <string_view>

namespace gatewarden::logs {

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Appends s lower-cased to out.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = lowerASCII(out[i]);
}

inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace gatewarden::logs
