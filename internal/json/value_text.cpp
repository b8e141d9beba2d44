#include "internal/json/value_text.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "internal/json/encode.hpp"

namespace gatewarden::json {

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

// An open array or object: its next element or member and its end.
struct Open {
  bool object;
  bool first;
  const Value* elem;
  const Value* elemEnd;
  const Object::Member* mem;
  const Object::Member* memEnd;
};

// Writes a scalar and returns false; for an array or object writes the
// opening bracket, pushes it and returns true.
bool enter(const Value& v, std::string& out, std::vector<Open>& open) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return false;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return false;
    case Kind::Number:
      out += v.number_is_literal() ? v.number_text() : FormatFloat(v.as_double());
      return false;
    case Kind::String:
      out += QuoteString(v.as_string());
      return false;
    case Kind::Array: {
      const Array& a = v.as_array();
      out += '[';
      open.push_back(Open{false, true, a.data(), a.data() + a.size(), nullptr, nullptr});
      return true;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      out += '{';
      const Object::Member* m = o.empty() ? nullptr : &*o.begin();
      open.push_back(Open{true, true, nullptr, nullptr, m, m ? m + o.size() : nullptr});
      return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodeCompact(const Value& v) {
  std::string out;
  std::vector<Open> open;
  enter(v, out, open);
  while (!open.empty()) {
    Open& f = open.back();
    if (f.object ? f.mem == f.memEnd : f.elem == f.elemEnd) {
      out += f.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    const Value* next;
    if (f.object) {
      out += QuoteString(f.mem->first);
      out += ':';
      next = &(f.mem++)->second;
    } else {
      next = f.elem++;
    }
    enter(*next, out, open);  // may grow open: f is not used after this
  }
  return out;
}

const Value* FirstPresent(const Object& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Value* v = obj.find(k)) return v;
  }
  return nullptr;
}

std::string FirstText(const Object& obj, std::initializer_list<std::string_view> keys) {
  return Text(FirstPresent(obj, keys));
}

std::string Text(const Value* v) { return v ? Text(*v) : std::string(); }

std::string Text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::String:
      return v.as_string();
    case Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Kind::Number: {
      const double d = v.as_double();
      // A number beyond any double is held as its text: give that text.
      if (v.number_is_literal() && !std::isfinite(d)) return v.number_text();
      return formatNumber(d);
    }
    case Kind::Array:
    case Kind::Object:
      return EncodeCompact(v);
  }
  return {};
}

double Float(const Value* v) { return v ? Float(*v) : 0; }

double Float(const Value& v) {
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

}  // namespace gatewarden::json
