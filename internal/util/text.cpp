/*
 * ASCII case folding, trimming of ASCII and multi-byte UTF-8 white space from both ends, a
 * saturating parse of a leading decimal integer, and formatting and parsing of HTTP dates in UTC.
 * TrimSpace removes one white-space character at a time through spacePrefix and spaceSuffix until
 * neither finds one.
 */
#include "internal/util/text.hpp"

#include <limits>

namespace gatewarden::util {

namespace {

// The range from '\t' to '\r' takes in \t, \n, \v, \f and \r.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The non-ASCII white space characters, UTF-8 encoded.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The byte length of the white-space character at the front, 0 when there is none; a byte below
// 0x80 that is not an ASCII blank ends the search early, and a multi-byte sequence counts only
// when it matches a table entry whole, so a lone lead byte is not space.
size_t spacePrefix(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 0;
  for (std::string_view w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

size_t spaceSuffix(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
  for (std::string_view w : kWideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToLowerASCII(c);
  return out;
}

std::string LowerFirstASCII(std::string s) {
  if (!s.empty()) s[0] = ToLowerASCII(s[0]);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

// The result is a view into s, so the text it refers to must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spacePrefix(s)) s.remove_prefix(n);
  while (size_t n = spaceSuffix(s)) s.remove_suffix(n);
  return s;
}

LeadingInt ParseLeadingInt(std::string_view s) {
  LeadingInt r;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Accumulate as a negative number so that the lowest int64 is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    r.digits = true;
    if (r.overflow) continue;
    int d = s[i] - '0';
    // acc runs negative: with d = 8 and acc = -922337203685477580, (kMin + 8) / 10 equals acc, so
    // acc * 10 - 8 reaches kMin exactly; with d = 9 the bound truncates to -922337203685477579,
    // acc is below it, and overflow is set.
    if (acc < (kMin + d) / 10) {
      r.overflow = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (!r.digits) return r;
  // "9223372036854775808" accumulates to kMin without overflowing but has no positive counterpart,
  // so it is flagged and saturates at the maximum.
  if (!neg && !r.overflow && acc == kMin) r.overflow = true;
  if (r.overflow) {
    r.value = neg ? kMin : std::numeric_limits<int64_t>::max();
  } else {
    r.value = neg ? acc : -acc;
  }
  return r;
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::time_t ParseHTTPDate(const std::string& s) {
  static const char* const formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    // A format counts only when it consumes the whole string, so trailing text falls through to
    // -1; timegm reads the fields as UTC.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return -1;
}

}  // namespace gatewarden::util
