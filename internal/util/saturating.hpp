#pragma once
// Sums of counters that come from outside (log fields, telemetry values):
// they stop at the 64-bit limits instead of wrapping, so a value near the
// limit (or a writer reporting nonsense) cannot turn a total negative or
// small.
#include <cstdint>
#include <limits>

namespace gatewarden::util {

// total += v, held at INT64_MAX or INT64_MIN where the sum would pass them.
inline void AddSaturating(int64_t& total, int64_t v) {
  if (__builtin_add_overflow(total, v, &total))
    total = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace gatewarden::util
