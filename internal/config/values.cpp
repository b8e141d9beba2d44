// Value conversions of the configuration: durations, reals, integers, flags,
// texts and the path-like settings.
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- reals -----------------------------------------------------------------

// Whether s is a well-formed decimal real: sign, digits with an optional
// fraction (at least one digit in all), optional exponent. Hexadecimal reals
// with a binary exponent ("0x1.8p3") are accepted too; digit separators
// ("1_000") are not.
bool wellFormedReal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  auto digit = [&](char c) { return hex ? util::IsHexDigit(c) : isDigit(c); };
  bool digits = false;
  while (i < s.size() && digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, digits = true;
  }
  if (!digits) return false;
  const char expLower = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == expLower || s[i] == expLower - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  } else if (hex) {
    return false;  // a hexadecimal real needs its binary exponent
  }
  return i == s.size();
}

// "inf", "infinity" (optionally signed) and "nan", in any letter case.
bool specialReal(std::string_view s, double& out) {
  double sign = 1;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    const std::string w = util::ToLowerASCII(rest);
    if (w == "inf" || w == "infinity") {
      out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  const std::string w = util::ToLowerASCII(rest);
  if (w == "inf" || w == "infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (w == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Reads a duration: an optional sign, then one or more decimal numbers
// (fraction allowed) each followed by a unit (ns, us or µs, ms, s, m, h),
// as in "1m30s" or "-1.5h", or a lone "0". Returns false, leaving out alone,
// for anything else and when the total is beyond the 64-bit nanosecond range.
bool parseDuration(std::string_view s, Duration& out) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = Duration(0);
    return true;
  }
  if (s.empty()) return false;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return false;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return false;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return false;
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return false;
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;  // µs, μs
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ull * 1000000000;
    else if (unitText == "h") unit = 3600ull * 1000000000;
    else return false;
    if (v > kLimit / unit) return false;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return false;
    }
    total += v;
    if (total > kLimit) return false;
  }
  if (neg) {
    // -(1<<63) is the smallest duration and still fits.
    out = Duration(total == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
    return true;
  }
  if (total > kLimit - 1) return false;
  out = Duration(static_cast<int64_t>(total));
  return true;
}

std::string clean(const std::string& s) {
  std::string_view v = util::TrimSpace(s);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

bool boolv(const std::string& s) {
  const std::string v = util::ToLowerASCII(util::TrimSpace(clean(s)));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

int64_t intv(const std::string& s) {
  const std::string v = clean(s);
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i == v.size()) return 0;
  for (size_t j = i; j < v.size(); ++j) {
    if (!isDigit(v[j])) return 0;
  }
  // Accumulate the magnitude; past the 64-bit range the nearest limit wins.
  constexpr uint64_t kMaxMag = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t mag = 0;
  for (; i < v.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (mag > (kMaxMag - d) / 10) {
      mag = kMaxMag + 1;  // beyond either limit; the digits left are valid
      break;
    }
    mag = mag * 10 + d;
  }
  if (neg) return mag >= kMaxMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return mag >= kMaxMag ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
}

double floatv(const std::string& s) {
  const std::string v = clean(s);
  double out = 0;
  if (specialReal(v, out)) return out;
  if (!wellFormedReal(v)) return 0;
  // strtod rounds correctly, reads hexadecimal reals and gives an infinity of
  // the right sign beyond the double range (and a zero or subnormal below it).
  const locale_t loc = cLocale();
  return loc != static_cast<locale_t>(nullptr) ? strtod_l(v.c_str(), nullptr, loc) : std::strtod(v.c_str(), nullptr);
}

std::string base(const std::string& s) {
  if (s.empty()) return "/gatewarden";
  std::string p = s;
  if (p.front() != '/') p.insert(p.begin(), '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::vector<std::string> hostList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    std::string item = clean(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string staticDir(const std::string& s) {
  std::string d = clean(s);
  return d.empty() ? std::string(kDefaultStaticDir) : d;
}

std::string uiPath(const std::string& raw) {
  std::string p = clean(raw);
  if (p.empty()) return "/gatewarden/ui/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

void setDuration(Duration& field, const std::string& raw) {
  Duration d{};
  if (parseDuration(clean(raw), d)) field = d;
}

}  // namespace gatewarden::config
