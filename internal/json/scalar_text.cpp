// The text of the scalars the writer puts out: doubles, literal numbers
// (checked against the JSON number grammar) and times.
#include "internal/json/scalar_text.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/json/encode.hpp"

namespace gatewarden::json {
namespace detail {

// Writes the text of d at p (at most 40 bytes), returns its end.
char* formatFloat(char* p, double d) {
  if (!std::isfinite(d)) {
    const char* t = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    const std::size_t n = std::strlen(t);
    std::memcpy(p, t, n);
    return p + n;
  }
  const double a = std::fabs(d);
  char buf[64];
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const char* q0 = buf;
  if (*q0 == '-') {
    *p++ = '-';
    ++q0;
  }
  const char* epos = static_cast<const char*>(std::memchr(q0, 'e', end - q0));
  char digits[32];
  int nd = 0;
  for (const char* q = q0; q < epos; ++q)
    if (*q != '.') digits[nd++] = *q;
  int exp10 = 0;
  // The exponent text after 'e' is read from past any '+', since from_chars accepts a leading '-'
  // but not '+'; for "1.5e+02" digits holds "15" and exp10 is 2.
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), end, exp10);
  // Exponent form is used only for magnitudes below 1e-6 or from 1e21 up. Zero takes the plain
  // branch: to_chars gives "0e+00", so point is 1 and the result is "0" (or "-0").
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, with at least one exponent digit ("1e-7", "1e+21").
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, nd - 1);
      p += nd - 1;
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    // The exponent is written without padding, so 1e-7 comes out as "1e-7" and not "1e-07".
    auto [ee, ec2] = std::to_chars(p, p + 8, exp10 < 0 ? -exp10 : exp10);
    (void)ec2;
    return ee;
  }
  // Plain form: value = 0.d1d2...dn x 10^(exp10+1).
  const int point = exp10 + 1;  // digits before the decimal point
  // The value is below 1, so zeros follow "0.": 0.00123 has digits "123" and exp10 -3, so point is
  // -2 and the text is "0.00123".
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-point));
    p += -point;
    std::memcpy(p, digits, nd);
    p += nd;
  } else if (point >= nd) {
    // This is a whole number that is padded with zeros: 12345678901234567890 has 17 shortest
    // digits and point 20, so it becomes "12345678901234567000".
    std::memcpy(p, digits, nd);
    p += nd;
    std::memset(p, '0', static_cast<std::size_t>(point - nd));
    p += point - nd;
  } else {
    // The point falls inside the digits: 1.5 has digits "15" and point 1, giving "1.5".
    std::memcpy(p, digits, point);
    p += point;
    *p++ = '.';
    std::memcpy(p, digits + point, nd - point);
    p += nd - point;
  }
  return p;
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone, so "01" stops after the '0' and fails the final length check.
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
  // Any text left after the number, such as a space or a second number, makes it invalid.
  return i == n;
}

}  // namespace detail

std::string FormatFloat(double d) {
  char buf[64];
  return std::string(buf, detail::formatFloat(buf, d));
}

std::string FormatTime(std::chrono::system_clock::time_point t, int offsetSeconds) {
  using namespace std::chrono;
  // The offset is added before the split, so every field below is local wall-clock time.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offsetSeconds);
  // floor rounds toward minus infinity, so times before 1970 still land in the right day and rest
  // stays non-negative.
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
    // This is the '.' plus nine digits, with trailing zeros trimmed: 500000000 ns becomes ".5".
    // frac is non-zero, so the loop stops before the point.
    std::size_t len = 10;
    while (fb[len - 1] == '0') --len;
    out.append(fb, len);
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // The division truncates toward zero, dropping leftover seconds: -5400 becomes -90 minutes,
    // written "-01:30".
    int off = offsetSeconds / 60;  // whole minutes, as RFC 3339 shows them
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out.append(buf);
  }
  return out;
}

}  // namespace gatewarden::json
