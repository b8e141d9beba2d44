#pragma once
// Small text helpers every part of the agent shares: ASCII case, white
// space trimming, leading integers and HTTP dates. (UTF-8 checking lives
// with the JSON reader and writer, internal/json/utf8.hpp, which this
// library builds on.)
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace gatewarden::util {

inline char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);
// s with its first character lower-cased (for system messages inside ours).
std::string LowerFirstASCII(std::string s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (0-9, a-f, A-F), -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// s without leading and trailing white space: the ASCII blanks (space, \t,
// \n, \v, \f, \r) and the Unicode white space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// The decimal integer at the start of s: an optional sign and digits, the
// rest ignored. digits is false when no digit follows the sign; value
// saturates at the 64-bit limits, with overflow set.
struct LeadingInt {
  int64_t value = 0;
  bool digits = false;
  bool overflow = false;
};
LeadingInt ParseLeadingInt(std::string_view s);

// t as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::time_t t);
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime);
// -1 when s is none of them.
std::time_t ParseHTTPDate(const std::string& s);

}  // namespace gatewarden::util
