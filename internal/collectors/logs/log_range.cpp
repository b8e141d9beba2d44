// Time ranges of log documents: parsing the request's parameters, and the
// texts a ranged document echoes.
#include "internal/collectors/logs/log_range.hpp"

#include <charconv>
#include <cmath>

#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/traffic.hpp"

namespace gatewarden::logs {

// Text that from_chars reads whole is Unix seconds and is never retried as a time, so "-5" is
// refused rather than read as RFC 3339, as are infinities and NaN. Other text goes to
// parseEventTime, where a zero result means failure.
std::optional<double> parseTimeParam(std::string_view t) {
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc() && p == t.data() + t.size()) {
    if (std::isfinite(d) && d >= 0) return d;
    return std::nullopt;
  }
  EventTime et = parseEventTime(t);
  if (et.IsZero()) return std::nullopt;
  // Whole seconds plus the nanoseconds as a fraction: nsec 500000000 adds 0.5.
  return static_cast<double>(et.sec.time_since_epoch().count()) + static_cast<double>(et.nsec) / 1e9;
}

std::optional<double> parseDurationParam(std::string_view t) {
  // The 12-byte cap refuses "99999999999999d" before it is parsed; under 2 bytes there cannot be
  // both a digit and a unit.
  if (t.size() < 2 || t.size() > 12) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size() - 1, n);
  // The digits end one byte before the unit; a sign parses, so "-5m" fails on n <= 0.
  if (ec != std::errc() || p != t.data() + t.size() - 1 || n <= 0) return std::nullopt;
  double unit = 0;
  switch (t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  const double s = static_cast<double>(n) * unit;
  // "367d" gives 31708800 s, above the 31622400 s of 366 days, so it is refused.
  if (s > kMaxRangeSeconds) return std::nullopt;
  return s;
}

LogRangeResult parseLogRange(const LogRangeParams& p, double now, std::optional<double> lastSwitch) {
  LogRangeResult out;
  // Each failure resets the range and returns a copy of out naming the parameter.
  auto bad = [&](const char* param, std::string msg) {
    out.range.reset();
    out.badParam = param;
    out.error = std::move(msg);
    return out;
  };
  if (!p.given()) return out;
  // The order of these checks picks the name: last with since names since, and last with from
  // names last.
  if (!p.last.empty() && !p.since.empty()) return bad("since", "since cannot be given with last");
  if (!p.last.empty() && !p.from.empty()) return bad("last", "last cannot be given with from");
  if (!p.since.empty() && !p.from.empty()) return bad("since", "since cannot be given with from");
  LogRange r;
  // to is settled first because last counts back from it; with to alone, from keeps its default of
  // 0.
  r.to = now;
  if (!p.to.empty()) {
    std::optional<double> to = parseTimeParam(p.to);
    if (!to) return bad("to", "to must be an RFC 3339 time or Unix seconds");
    r.to = *to;
  }
  if (!p.last.empty()) {
    std::optional<double> d = parseDurationParam(p.last);
    if (!d) return bad("last", "last must be a whole number with a unit of s, m, h or d (90s, 5m, 1h, 24h, 7d), at most 366d");
    r.from = r.to - *d;
  } else if (!p.since.empty()) {
    if (p.since != "switch") return bad("since", "since must be \"switch\"");
    if (!lastSwitch) {
      return bad("since", kNoModeSwitch);
    }
    r.from = *lastSwitch;
    r.sinceSwitch = true;
  } else if (!p.from.empty()) {
    std::optional<double> from = parseTimeParam(p.from);
    if (!from) return bad("from", "from must be an RFC 3339 time or Unix seconds");
    r.from = *from;
  }
  // Also catches a last switch recorded after now.
  if (r.to < r.from) return bad("to", "to is before from");
  out.range = r;
  return out;
}

RangeEcho echoRange(const LogRange& r) { return RangeEcho{trafficTime(r.from), trafficTime(r.to), r.sinceSwitch}; }

}  // namespace gatewarden::logs
