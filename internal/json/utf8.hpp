#pragma once
// UTF-8 checks shared by the reader and the writer. A bad sequence is
// consumed one byte at a time: each byte that does not start a complete,
// valid sequence counts as one invalid unit.
#include <cstddef>
#include <string>
#include <string_view>

namespace gatewarden::json::detail {

// Length of the valid UTF-8 sequence starting at s[i] (1..4), or 0 when the
// byte there does not begin one (overlong forms, surrogates and values above
// U+10FFFF are invalid). s[i] must be >= 0x80.
inline std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// True when s is entirely valid UTF-8.
inline bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Skip ASCII 32 bytes at a time, then eight.
    while (i + 32 <= n) {
      unsigned long long w[4];
      __builtin_memcpy(w, s.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      unsigned long long w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t l = utf8SeqLen(s, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

// s with every invalid byte replaced by U+FFFD.
inline std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t l = utf8SeqLen(s, i);
    if (l == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, l);
      i += l;
    }
  }
  return out;
}

}  // namespace gatewarden::json::detail
