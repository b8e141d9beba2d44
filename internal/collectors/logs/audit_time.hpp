#pragma once
// Audit event timestamps: ModSecurity writes the C library's ctime form
// ("Wed Mar 27 10:10:27 2024", read as UTC); other producers write RFC 3339.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gatewarden::logs {

// A point in time, in whole seconds since the Unix epoch plus nanoseconds.
// The zero value is the zero time, 0001-01-01T00:00:00Z, which stands for
// "no time".
struct EventTime {
  static constexpr std::chrono::sys_seconds kZero{std::chrono::sys_days{
      std::chrono::year{1} / std::chrono::January / 1}};

  std::chrono::sys_seconds sec = kZero;
  int32_t nsec = 0;

  bool IsZero() const { return sec == kZero && nsec == 0; }
  friend bool operator==(const EventTime&, const EventTime&) = default;
};

// The time a timestamp names, trying in order: RFC 3339 with seconds
// (optional fraction, zone "Z" or +hh:mm/-hh:mm); the ctime form with the
// day of month with or without a leading zero or padded by a blank, runs of
// blanks counting as one, names in any case, read as UTC. Anything else
// (empty text included) gives the zero time.
EventTime parseEventTime(std::string_view text);

// The UTC calendar fields of a time, for printing bucket keys.
struct CivilTime {
  int64_t year = 1;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime civilUTC(const EventTime& t);

}  // namespace gatewarden::logs
