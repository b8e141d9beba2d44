#include "internal/util/convert.hpp"
#include "internal/util/text.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace gatewarden::util {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
      return ParseLeadingInt(std::string_view(s).substr(i)).value;
    }
    case json::Kind::Number: {
      if (!v.number_is_literal()) return fromDouble(v.as_double());
      std::string text = v.number_text();
      if (isIntegerLiteral(text)) return ParseLeadingInt(text).value;
      // A fraction or an exponent: read as a double (out of range gives
      // +-inf, which saturates) and cut toward zero.
      return fromDouble(v.as_double());
    }
    default:
      return 0;
  }
}

}  // namespace gatewarden::util
