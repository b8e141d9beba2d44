#include "internal/util/convert.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace gatewarden::util {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads [sign]digits from s[i..]; stops at the first other character and
// saturates beyond 64 bits. ok is false when no digit was read.
int64_t leadingInt(const std::string& s, size_t i, bool& ok) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t acc = 0;
  bool saturated = false;
  ok = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    ok = true;
    if (saturated) continue;
    int d = s[i] - '0';
    if (acc < (kMin + d) / 10) {
      saturated = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (!ok) return 0;
  if (neg) return saturated ? kMin : acc;
  if (saturated || acc == kMin) return kMax;
  return -acc;
}

int64_t fromDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);  // truncates toward zero
}

bool isIntegerLiteral(const std::string& t) {
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i) {
    if (!isDigit(t[i])) return false;
  }
  return true;
}

}  // namespace

int64_t AnyToInt64(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String: {
      const std::string& s = v.as_string();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                              s[i] == '\f')) {
        ++i;
      }
      bool ok = false;
      return leadingInt(s, i, ok);
    }
    case json::Kind::Number: {
      if (!v.number_is_literal()) return fromDouble(v.as_double());
      std::string text = v.number_text();
      if (isIntegerLiteral(text)) {
        bool ok = false;
        return leadingInt(text, 0, ok);
      }
      // A fraction or an exponent: read as a double (out of range gives
      // +-inf, which saturates) and cut toward zero.
      return fromDouble(v.as_double());
    }
    default:
      return 0;
  }
}

}  // namespace gatewarden::util
