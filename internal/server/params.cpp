/*
 * Reads paging and flag query parameters and tolerates whitespace and junk. limit falls back to a
 * default and is capped at 1000, offset (or cursor) never goes below 0, and recent accepts three
 * true spellings in any case.
 */
#include "internal/server/params.hpp"

#include <cctype>
#include <limits>
#include <string>

namespace gatewarden::server {

namespace {

// Strips leading and trailing whitespace as isspace defines it, so an all-space string becomes
// empty.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Leading decimal integer: optional sign, digits, rest ignored. No digit or
// beyond 64 bits gives 0.
int64_t leadingInt(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  unsigned long long v = 0;
  // The negative limit is one larger, so "-9223372036854775808" still fits and becomes INT64_MIN.
  const unsigned long long lim = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Checked before multiplying, so v*10+d never exceeds lim; on overflow the whole value becomes
    // 0.
    if (v > (lim - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (neg) return v == 9223372036854775808ULL ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

// d is used when limit is absent, blank, non-numeric or below 1. For example, "5000" gives 1000,
// "50abc" gives 50 and "0" gives d. d itself is not capped.
int64_t limitParam(const Request& r, int64_t d) {
  std::string t = trim(r.Query("limit"));
  if (t.empty()) return d;
  int64_t v = leadingInt(t);
  if (v < 1) v = d;
  if (v > 1000) v = 1000;
  return v;
}

int64_t offsetParam(const Request& r) {
  std::string t = trim(r.Query("offset"));
  // cursor is read only when offset is absent or blank, so offset wins when both are set.
  if (t.empty()) t = trim(r.Query("cursor"));
  int64_t v = leadingInt(t);
  return v < 0 ? 0 : v;
}

bool wantRecent(const Request& r) {
  std::string t = trim(r.Query("recent"));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "true" || t == "yes";
}

}  // namespace gatewarden::server
