/*
 * Turns audit event timestamps into EventTime values and splits a time back into UTC calendar
 * fields. A Cursor walks the text. parseRFC3339 and parseCtime chain its readers over one grammar
 * each, then pass the fields to civilSeconds, which checks them and builds the seconds count.
 * parseEventTime tries RFC 3339 first, then ctime, and answers the zero time when neither matches
 * the whole text.
 */
#include "internal/collectors/logs/audit_time.hpp"

#include <array>

#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

using namespace std::chrono;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text being parsed; every reader fails without moving.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool fixed(int n, int& out) {
    // i never passes s.size(), so the subtraction cannot wrap; fewer than n bytes left fails.
    if (s.size() - i < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  // One or two digits.
  bool upToTwo(int& out) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    int v = s[i++] - '0';
    // A third digit is left unread, so the literal that follows fails on it.
    if (i < s.size() && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
    out = v;
    return true;
  }
  // One blank or a run of them.
  bool blanks() {
    if (i >= s.size() || s[i] != ' ') return false;
    while (i < s.size() && s[i] == ' ') ++i;
    return true;
  }
  // A fraction of a second: "." or "," and at least one digit; digits
  // beyond the ninth are read and dropped.
  void fraction(int32_t& nsec) {
    // A lone "." or "," is left unread, so the next reader fails on it rather than taking it as a
    // zero fraction.
    if (i + 1 >= s.size() || (s[i] != '.' && s[i] != ',') || !isDigit(s[i + 1])) return;
    ++i;
    int32_t v = 0;
    int n = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
    }
    // Pads to nanoseconds: ".5" reads v = 5, n = 1, then eight multiplications give 500000000.
    for (; n < 9; ++n) v *= 10;
    nsec = v;
  }
  // One of names (three letters each), in any case; its index.
  bool name(const std::array<std::string_view, 12>& names, std::size_t count, int& out) {
    if (s.size() - i < 3) return false;
    for (std::size_t k = 0; k < count; ++k) {
      // Compares without regard to case, so "wed" and "WED" both match "Wed".
      if (util::EqualFoldASCII(s.substr(i, 3), names[k])) {
        i += 3;
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Seconds of a valid calendar date and time of day, or false.
bool civilSeconds(int y, int mo, int d, int h, int mi, int sec, sys_seconds& out) {
  // The digit readers never yield negatives. A second of 60 is rejected, and so is an hour of 24.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days the month lacks, such as Feb 30, or Feb 29 outside leap years.
  if (!ymd.ok()) return false;
  out = sys_seconds{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec};
  return true;
}

// 2024-05-01T10:15:42.5+02:00
bool parseRFC3339(std::string_view text, EventTime& out) {
  Cursor c{text};
  int y, mo, d, h, mi, sec;
  int32_t nsec = 0;
  if (!(c.fixed(4, y) && c.lit('-') && c.fixed(2, mo) && c.lit('-') && c.fixed(2, d) && c.lit('T') &&
        c.fixed(2, h) && c.lit(':') && c.fixed(2, mi) && c.lit(':') && c.fixed(2, sec))) {
    return false;
  }
  c.fraction(nsec);
  int offset = 0;
  if (!c.lit('Z')) {
    int sign = 0;
    if (c.lit('+')) sign = 1;
    else if (c.lit('-')) sign = -1;
    else return false;
    int oh, om;
    if (!(c.fixed(2, oh) && c.lit(':') && c.fixed(2, om)) || oh > 23 || om > 59) return false;
    // "+02:00" gives 7200. It is subtracted below, so 10:15:42+02:00 becomes 08:15:42 UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!c.done()) return false;
  sys_seconds at;
  if (!civilSeconds(y, mo, d, h, mi, sec, at)) return false;
  out.sec = at - seconds{offset};
  out.nsec = nsec;
  return true;
}

// Wed Mar  7 10:10:27 2024 (also "Mar 07" and "Mar 7")
bool parseCtime(std::string_view text, EventTime& out) {
  Cursor c{text};
  int wd, mo, d, h, mi, sec, y;
  int32_t nsec = 0;
  if (!(c.name(kWeekdays, 7, wd) && c.blanks() && c.name(kMonths, 12, mo) && c.blanks() && c.upToTwo(d) &&
        c.blanks() && c.upToTwo(h) && c.lit(':') && c.fixed(2, mi) && c.lit(':') && c.fixed(2, sec))) {
    return false;
  }
  c.fraction(nsec);
  if (!(c.blanks() && c.fixed(4, y) && c.done())) return false;
  sys_seconds at;
  // name yields a zero-based index (Jan is 0), so one is added for the calendar month.
  if (!civilSeconds(y, mo + 1, d, h, mi, sec, at)) return false;
  out.sec = at;
  out.nsec = nsec;
  return true;
}

}  // namespace

EventTime parseEventTime(std::string_view text) {
  EventTime t;
  if (parseRFC3339(text, t) || parseCtime(text, t)) return t;
  return EventTime{};
}

CivilTime civilUTC(const EventTime& t) {
  // floor rounds toward the past, so rest stays in [0, 86400): one second before the epoch is
  // 1969-12-31 with rest 86399, printed as 23:59:59.
  const sys_days day = floor<days>(t.sec);
  const year_month_day ymd{day};
  const auto rest = t.sec - sys_seconds{day};
  const hh_mm_ss<seconds> tod{rest};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(tod.hours().count());
  c.minute = static_cast<unsigned>(tod.minutes().count());
  c.second = static_cast<unsigned>(tod.seconds().count());
  return c;
}

}  // namespace gatewarden::logs
