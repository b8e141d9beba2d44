#pragma once
// The attack timeline: the newest filtered audit events grouped into minute,
// hour or day buckets (UTC), with per bucket the blocked and detected counts
// and where the events came from and what they hit.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/record.hpp"

namespace gatewarden::logs {

inline constexpr const char* kTimelineSchema = "quorix.gatewarden.waf.timeline.v1";
inline constexpr const char* kDefaultBucket = "minute";
inline constexpr const char* kUnknownBucket = "unknown";

struct TimelineBucket {
  std::string bucket;
  int64_t total = 0;
  int64_t detected = 0;
  int64_t blocked = 0;
  std::map<std::string, int64_t> countries;
  std::map<std::string, int64_t> asn;
  std::map<std::string, int64_t> rules;
  std::map<std::string, int64_t> categories;

  static constexpr auto jsonFields() {
    using B = TimelineBucket;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("bucket", &B::bucket),         json::field("total", &B::total),
                      json::field("detected", &B::detected),     json::field("blocked", &B::blocked),
                      json::field("countries", &B::countries, o), json::field("asn", &B::asn, o),
                      json::field("rules", &B::rules, o),         json::field("categories", &B::categories, o)};
  }
};

struct WAFTimeline {
  std::string schema = kTimelineSchema;
  FileStatus file;
  std::string bucket;  // the bucket name as requested, or "minute"
  int64_t limit = 0;   // the limit as handed in
  int64_t count = 0;
  std::vector<TimelineBucket> items;  // ascending by bucket key; always an array

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using T = WAFTimeline;
    return std::tuple{json::field("schema", &T::schema), json::field("file", &T::file),
                      json::field("bucket", &T::bucket), json::field("limit", &T::limit),
                      json::field("count", &T::count),   json::field("items", &T::items),
                      json::field("range", &T::range, json::OmitEmpty),
                      json::field("coverage", &T::coverage, json::OmitEmpty)};
  }
};

// The bucket key of a timestamp: by the lower-cased bucket name "1d"/"day"
// the UTC date (2024-05-01), "1h"/"hour" the hour (2024-05-01T10:00:00Z),
// anything else the minute (2024-05-01T10:15:00Z). A timestamp that does
// not parse is its own key ("" stays "").
std::string bucketKey(std::string_view timestamp, std::string_view bucket);

// The timeline of events under the bucket name bucket: one bucket per key
// (a timestamp without one counts under kUnknownBucket), ascending by key.
// The file and the limit are the reader's to fill in.
WAFTimeline bucketEvents(const std::vector<WAFAuditEvent>& events, const std::string& bucket);

}  // namespace gatewarden::logs
