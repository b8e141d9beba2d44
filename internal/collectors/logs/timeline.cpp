/*
 * Groups audit events into UTC minute, hour or day buckets. bucketKey turns each timestamp into a
 * text key, and bucketEvents tallies events under that key in an ordered map, so buckets come out
 * sorted by key text.
 */
#include "internal/collectors/logs/timeline.hpp"

#include <fmt/format.h>

#include <utility>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_time.hpp"

namespace gatewarden::logs {

namespace {

// A year as four digits at least, a sign before it when negative.
std::string yearText(int64_t y) { return y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y); }

}  // namespace

std::string bucketKey(std::string_view timestamp, std::string_view bucket) {
  const EventTime t = parseEventTime(timestamp);
  // A timestamp that does not parse becomes its own key unchanged, so "" yields the empty key that
  // bucketEvents files under kUnknownBucket.
  if (t.IsZero()) return std::string(timestamp);
  const CivilTime c = civilUTC(t);
  const std::string name = ToLowerASCII(bucket);
  const std::string date = fmt::format("{}-{:02d}-{:02d}", yearText(c.year), c.month, c.day);
  if (name == "1d" || name == "day") return date;
  if (name == "1h" || name == "hour") return fmt::format("{}T{:02d}:00:00Z", date, c.hour);
  // Any other name, "minute" or a typo alike, gives minute keys: 10:15:42 on 2024-05-01 becomes
  // "2024-05-01T10:15:00Z".
  return fmt::format("{}T{:02d}:{:02d}:00Z", date, c.hour, c.minute);
}

WAFTimeline bucketEvents(const std::vector<WAFAuditEvent>& events, const std::string& bucket) {
  WAFTimeline tl;
  tl.bucket = bucket;
  std::map<std::string, TimelineBucket> buckets;
  for (const WAFAuditEvent& ev : events) {
    std::string key = bucketKey(ev.timestamp, tl.bucket);
    if (key.empty()) key = kUnknownBucket;
    TimelineBucket& b = buckets[key];
    if (b.bucket.empty()) b.bucket = std::move(key);
    ++b.total;
    // Any action other than kActionBlocked counts as detected, so total always equals blocked plus
    // detected.
    if (ev.action == kActionBlocked) ++b.blocked;
    else ++b.detected;
    if (!ev.geo.CountryCode.empty()) ++b.countries[ev.geo.CountryCode];
    if (ev.geo.ASN != 0) ++b.asn[asnLabel(ev.geo.ASN, ev.geo.Organization)];
    for (const std::string& id : ev.ruleIDs) ++b.rules[id];
    for (const std::string& c : ev.categories) ++b.categories[c];
  }
  tl.items.reserve(buckets.size());
  for (auto& [key, b] : buckets) tl.items.push_back(std::move(b));
  tl.count = static_cast<int64_t>(tl.items.size());
  return tl;
}

}  // namespace gatewarden::logs
