#include "internal/collectors/logs/fields.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/json/encode_compact.hpp"

namespace gatewarden::logs {

namespace {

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

const json::Value* firstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const json::Value* v = obj.find(k)) return v;
  }
  return nullptr;
}

std::string firstStr(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  return str(firstPresent(obj, keys));
}

std::string str(const json::Value* v) { return v ? str(*v) : std::string(); }

std::string str(const json::Value& v) {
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

double f64(const json::Value* v) { return v ? f64(*v) : 0; }

double f64(const json::Value& v) {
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

}  // namespace gatewarden::logs
