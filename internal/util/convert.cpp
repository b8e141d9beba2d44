#include "internal/util/convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "internal/json/encode_compact.hpp"
#include "internal/util/text.hpp"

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

// A double as text: the shortest digits that read back, in exponent form
// ("1.5e+06", "5e-05": a sign and two exponent digits at least) when the
// decimal exponent is below -4 or 6 or more, else plain ("200", "0.005");
// "NaN", "+Inf" and "-Inf" for the non-finite values.
std::string formatNumber(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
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

const json::Value* FirstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const json::Value* v = obj.find(k)) return v;
  }
  return nullptr;
}

std::string FirstText(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  return AnyToText(FirstPresent(obj, keys));
}

std::string AnyToText(const json::Value* v) { return v ? AnyToText(*v) : std::string(); }

std::string AnyToText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return {};
    case json::Kind::String:
      return v.as_string();
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::Number: {
      const double d = v.as_double();
      // A number beyond any double is held as its text: give that text.
      if (v.number_is_literal() && !std::isfinite(d)) return v.number_text();
      return formatNumber(d);
    }
    case json::Kind::Array:
    case json::Kind::Object:
      return json::EncodeCompact(v);
  }
  return {};
}

double AnyToFloat64(const json::Value* v) { return v ? AnyToFloat64(*v) : 0; }

double AnyToFloat64(const json::Value& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.as_double();
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    // An optional sign (from_chars takes only '-' itself).
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return 0;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
  }
  return std::isfinite(d) ? d : 0;
}

}  // namespace gatewarden::util
