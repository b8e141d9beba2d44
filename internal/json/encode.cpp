#include "internal/json/encode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/json/utf8.hpp"

namespace gatewarden::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for ASCII bytes that need an escape (control characters, quote,
// backslash and the three HTML-sensitive characters), 2 for non-ASCII.
constexpr std::array<unsigned char, 256> makeClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = makeClass();

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const unsigned char cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t l = detail::utf8SeqLen(s, i);
      if (l == 3 && c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
        out.append(data + start, i - start);
        out.append(static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else if (l == 0) {
        out.append(data + start, i - start);
        out.append("\\ufffd");
        ++i;
        start = i;
      } else {
        i += l;
      }
      continue;
    }
    out.append(data + start, i - start);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(data + start, n - start);
  out.push_back('"');
}

void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return;
  }
  const double a = std::fabs(d);
  char buf[64];
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* epos = static_cast<const char*>(std::memchr(p, 'e', end - p));
  char digits[32];
  int nd = 0;
  for (const char* q = p; q < epos; ++q)
    if (*q != '.') digits[nd++] = *q;
  int exp10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), end, exp10);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, with at least one exponent digit ("1e-7", "1e+21").
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    char eb[8];
    auto [ee, ec2] = std::to_chars(eb, eb + sizeof eb, exp10 < 0 ? -exp10 : exp10);
    (void)ec2;
    out.append(eb, ee);
    return;
  }
  // Plain form: value = 0.d1d2...dn x 10^(exp10+1).
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (point >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, nd - point);
  }
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

std::string FormatFloat(double d) {
  std::string s;
  appendFloat(s, d);
  return s;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, int offsetSeconds) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offsetSeconds);
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns - day;  // within the day, non-negative
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const long long frac = rest.count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", frac);
    std::size_t len = 10;
    while (fb[len - 1] == '0') --len;
    out.append(fb, len);
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int off = offsetSeconds / 60;  // whole minutes, as RFC 3339 shows them
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out.append(buf);
  }
  return out;
}

// ---- Writer ----

void Writer::newline() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  newline();
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::Int(int64_t i) {
  beforeValue();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_.append(buf, p);
}

void Writer::Uint(uint64_t u) {
  beforeValue();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out_.append(buf, p);
}

void Writer::Double(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    failed_ = true;
    out_.append("null");
    return;
  }
  appendFloat(out_, d);
}

void Writer::NumberLiteral(std::string_view text) {
  beforeValue();
  if (text.empty()) {
    out_.push_back('0');  // an unset number text, as Go writes an empty json.Number
    return;
  }
  if (!validNumber(text)) {
    // Never write text that is not a JSON number as one.
    failed_ = true;
    out_.append("null");
    return;
  }
  out_.append(text);
}

void Writer::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::Time(std::chrono::system_clock::time_point t, int offsetSeconds) {
  beforeValue();
  out_.push_back('"');
  out_.append(FormatTime(t, offsetSeconds));
  out_.push_back('"');
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void Writer::Key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_.append(": ");
  afterKey_ = true;
}

void Writer::EndObject() {
  --depth_;
  if (first_) {
    first_ = false;
  } else {
    newline();
  }
  out_.push_back('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void Writer::EndArray() {
  --depth_;
  if (first_) {
    first_ = false;
  } else {
    newline();
  }
  out_.push_back(']');
}

void Writer::JSONValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: Null(); break;
    case Kind::Bool: Bool(v.as_bool()); break;
    case Kind::Number:
      if (const auto* l = std::get_if<Value::Literal>(&v.v_)) NumberLiteral(l->text);
      else Double(std::get<double>(v.v_));
      break;
    case Kind::String: String(v.as_string()); break;
    case Kind::Array:
      BeginArray();
      for (const Value& x : v.as_array()) JSONValue(x);
      EndArray();
      break;
    case Kind::Object:
      BeginObject();
      for (const auto& [k, x] : v.as_object()) {
        Key(k);
        JSONValue(x);
      }
      EndObject();
      break;
  }
}

}  // namespace gatewarden::json
