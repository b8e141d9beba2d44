#pragma once
// The traffic document of the access window: totals, rates, a status series,
// top lists and latency percentiles over every event of the window, built by
// an accumulator that sees each event once and holds none of them.
//
// Memory is bounded whatever the window holds:
//  - each top list keeps at most 2 * kTrafficKeyCap distinct keys; when it
//    grows past that, the keys with the lowest counts are dropped down to
//    kTrafficKeyCap (lossy counting). A list that dropped keys says so
//    (exact: false) with maxError, the largest count a dropped key had: a
//    listed count may be low by at most that much;
//  - keys longer than kTrafficKeyBytes are cut there (on a UTF-8 boundary);
//  - the status series holds at most kTrafficMaxBuckets buckets: a span that
//    needs more doubles the bucket width (bucketSeconds) until it fits;
//  - percentiles come from a fixed histogram of milliseconds: exact to the
//    millisecond below 2.048 s, within 0.2 % above; max is exact;
//  - byte sums (the totals, each key's) stop at the largest 64-bit number
//    instead of wrapping.
#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

inline constexpr const char* kNginxTrafficSchema = "quorix.gatewarden.nginx.traffic.v1";

// Entries of each top list: the default, and the most a request may ask for.
inline constexpr int64_t kTrafficTopDefault = 10;
inline constexpr int64_t kTrafficTopMax = 100;
// Distinct keys a top list keeps between prunings (it holds up to twice this).
inline constexpr std::size_t kTrafficKeyCap = 4096;
// The longest key a top list holds.
inline constexpr std::size_t kTrafficKeyBytes = 512;
// The most buckets of the status series.
inline constexpr std::size_t kTrafficMaxBuckets = 10080;  // a week of minutes

// The key of the statuses that belong to no class (outside 100-599), beside
// "1xx".."5xx" in the documents that count classes; written only when some
// were counted, so a log of real answers gives the documents it always did.
inline constexpr const char* kStatusOther = "other";

// One access event reduced to what the traffic document counts. Filled from
// the decoded object of any access format (trafficEventFrom); strings are
// reused between events.
struct TrafficEvent {
  bool timed = false;
  double epoch = 0;  // seconds since the Unix epoch, when timed
  std::string method;
  std::string path;  // $request_uri without its query, else $uri
  std::string client;     // an address in its canonical text (util::CanonicalIP)
  std::string userAgent;  // "" when absent or "-"
  std::string referer;    // "" when absent or "-"
  std::string host;
  std::string cacheStatus;  // "" when absent or "-"
  int64_t status = 0;
  int64_t bytes = 0;  // $body_bytes_sent, else $bytes_sent
  std::optional<double> requestTime;
  std::optional<double> upstreamTime;  // the sum of every upstream's time
  // The last time text read into this event and its reading: consecutive
  // lines mostly share their second.
  std::string lastTimeText;
  std::optional<double> lastTimeEpoch;
};

// The event of one decoded access object (the same keys the access event
// reader takes). Never fails: what is missing stays empty.
void trafficEventFrom(const json::Object& o, TrafficEvent& e);

// The same event from one matched line of an nginx text format, without
// building its object: what trafficEventFrom gives for the object the
// matcher would decode from the line.
struct AccessLine;
void trafficEventFromLine(const AccessLine& line, TrafficEvent& e);

// Which events count. Empty parts match everything.
struct TrafficFilter {
  // Status classes wanted: bit c for class "cxx" (1..5), 0 = all.
  unsigned classes = 0;
  // Exact statuses wanted (besides classes); empty = none.
  std::vector<int64_t> statuses;
  std::string pathPrefix;
  std::string client;          // an address in its canonical text
  std::optional<double> from;  // epoch seconds, inclusive
  std::optional<double> to;    // epoch seconds, inclusive
  bool matches(const TrafficEvent& e) const;
  bool any() const { return classes || !statuses.empty() || !pathPrefix.empty() || !client.empty() || from || to; }
};

// The parameters as given (the document says what it answers), but for a
// client address, shown in its canonical text as the filter takes it.
struct TrafficFilterEcho {
  std::string status, path, client, from, to;
  int64_t top = kTrafficTopDefault;
  static constexpr auto jsonFields() {
    using F = TrafficFilterEcho;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("status", &F::status, o), json::field("path", &F::path, o),
                      json::field("client", &F::client, o), json::field("from", &F::from, o),
                      json::field("to", &F::to, o),         json::field("top", &F::top)};
  }
};

// A request's traffic parameters, validated. parseTrafficQuery turns the
// raw query values (each already trimmed; empty = not given) into one, or
// says which parameter is wrong and why.
struct TrafficQuery {
  TrafficFilter filter;
  int64_t top = kTrafficTopDefault;
  TrafficFilterEcho echo;
};
struct TrafficParams {
  std::string status, path, client, from, to, top;
};
struct TrafficQueryResult {
  TrafficQuery query;
  std::string badParam;  // empty: valid
  std::string error;
};
TrafficQueryResult parseTrafficQuery(const TrafficParams& p);

// ---- the document ----

struct TrafficItem {
  std::string key;
  int64_t count = 0;
  int64_t bytes = 0;
  static constexpr auto jsonFields() {
    using I = TrafficItem;
    return std::tuple{json::field("key", &I::key), json::field("count", &I::count), json::field("bytes", &I::bytes)};
  }
  friend bool operator==(const TrafficItem&, const TrafficItem&) = default;
};

struct TrafficTop {
  std::vector<TrafficItem> items;  // highest count first, equal counts by key
  int64_t distinct = 0;            // keys seen (a lower bound unless exact)
  bool exact = true;               // no key was ever dropped
  int64_t maxError = 0;            // how low a listed count may be
  int64_t otherCount = 0;          // events of the keys not listed
  int64_t otherBytes = 0;
  static constexpr auto jsonFields() {
    using T = TrafficTop;
    return std::tuple{json::field("items", &T::items),           json::field("distinct", &T::distinct),
                      json::field("exact", &T::exact),           json::field("maxError", &T::maxError),
                      json::field("otherCount", &T::otherCount), json::field("otherBytes", &T::otherBytes)};
  }
};

struct TrafficLatency {
  int64_t count = 0;  // events that carried the time
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;  // seconds
  static constexpr auto jsonFields() {
    using L = TrafficLatency;
    return std::tuple{json::field("count", &L::count), json::field("p50", &L::p50), json::field("p90", &L::p90),
                      json::field("p99", &L::p99),     json::field("max", &L::max), json::field("mean", &L::mean)};
  }
};

struct TrafficSlowPath {
  std::string path;
  int64_t count = 0;  // events with a request time
  double max = 0;     // seconds
  double mean = 0;
  static constexpr auto jsonFields() {
    using S = TrafficSlowPath;
    return std::tuple{json::field("path", &S::path), json::field("count", &S::count), json::field("max", &S::max),
                      json::field("mean", &S::mean)};
  }
};

struct TrafficPoint {
  std::string t;  // the bucket's start, RFC 3339 UTC
  int64_t c1xx = 0, c2xx = 0, c3xx = 0, c4xx = 0, c5xx = 0;
  int64_t other = 0;  // statuses of no class; written only when some
  static constexpr auto jsonFields() {
    using P = TrafficPoint;
    return std::tuple{json::field("t", &P::t),       json::field("1xx", &P::c1xx), json::field("2xx", &P::c2xx),
                      json::field("3xx", &P::c3xx), json::field("4xx", &P::c4xx), json::field("5xx", &P::c5xx),
                      json::field(kStatusOther, &P::other, json::OmitEmpty)};
  }
};

struct TrafficSeries {
  int64_t bucketSeconds = 60;
  std::vector<TrafficPoint> points;  // oldest first; buckets without events left out
  static constexpr auto jsonFields() {
    using S = TrafficSeries;
    return std::tuple{json::field("bucketSeconds", &S::bucketSeconds), json::field("points", &S::points)};
  }
};

struct TrafficSpan {
  std::string first;  // RFC 3339 UTC; empty when no event had a time
  std::string last;
  double seconds = 0;
  static constexpr auto jsonFields() {
    using S = TrafficSpan;
    return std::tuple{json::field("first", &S::first), json::field("last", &S::last),
                      json::field("seconds", &S::seconds)};
  }
};

struct TrafficTotals {
  int64_t requests = 0;
  int64_t bytes = 0;
  double requestsPerSecond = 0;  // over the span, at least one second
  double bytesPerSecond = 0;
  int64_t untimed = 0;  // events without a readable time (in no series bucket)
  static constexpr auto jsonFields() {
    using T = TrafficTotals;
    return std::tuple{json::field("requests", &T::requests), json::field("bytes", &T::bytes),
                      json::field("requestsPerSecond", &T::requestsPerSecond),
                      json::field("bytesPerSecond", &T::bytesPerSecond), json::field("untimed", &T::untimed)};
  }
};

struct NginxTraffic {
  std::string schema = kNginxTrafficSchema;
  FileStatus file;
  TrafficFilterEcho query;
  int64_t eventsScanned = 0;  // events of the window, matched or not
  TrafficSpan span;
  TrafficTotals totals;
  std::map<std::string, int64_t> statusClasses;
  std::map<std::string, int64_t> statusCodes;
  TrafficSeries series;
  TrafficTop methods;
  TrafficTop paths;
  TrafficTop clients;
  TrafficTop userAgents;
  TrafficTop referrers;
  TrafficTop hosts;
  TrafficTop cacheStatuses;
  std::optional<TrafficTop> countries;  // only when GeoIP answers
  std::optional<TrafficLatency> requestTime;  // null: no event carried it
  std::optional<TrafficLatency> upstreamTime;
  std::vector<TrafficSlowPath> slowestPaths;  // by max request time
  std::optional<int64_t> unmatchedLines;     // text formats

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using D = NginxTraffic;
    return std::tuple{json::field("schema", &D::schema),
                      json::field("file", &D::file),
                      json::field("query", &D::query),
                      json::field("eventsScanned", &D::eventsScanned),
                      json::field("span", &D::span),
                      json::field("totals", &D::totals),
                      json::field("statusClasses", &D::statusClasses),
                      json::field("statusCodes", &D::statusCodes),
                      json::field("series", &D::series),
                      json::field("methods", &D::methods),
                      json::field("paths", &D::paths),
                      json::field("clients", &D::clients),
                      json::field("userAgents", &D::userAgents),
                      json::field("referrers", &D::referrers),
                      json::field("hosts", &D::hosts),
                      json::field("cacheStatuses", &D::cacheStatuses),
                      json::field("countries", &D::countries, json::OmitEmpty),
                      json::field("requestTime", &D::requestTime),
                      json::field("upstreamTime", &D::upstreamTime),
                      json::field("slowestPaths", &D::slowestPaths),
                      json::field("unmatchedLines", &D::unmatchedLines, json::OmitEmpty),
                      json::field("range", &D::range, json::OmitEmpty),
                      json::field("coverage", &D::coverage, json::OmitEmpty)};
  }
};

// ---- the accumulator ----

// Heterogeneous lookup: a table is searched with views of the event's text.
struct TrafficKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Counts of keys with bounded memory (see the top of this file).
class TrafficTable {
 public:
  struct Entry {
    int64_t count = 0;
    int64_t bytes = 0;
    int64_t timed = 0;  // events with a request time
    double timeSum = 0;
    double timeMax = 0;
  };
  explicit TrafficTable(std::size_t cap = kTrafficKeyCap) : cap_(cap) {}
  // Not copied: it points into its own map.
  TrafficTable(const TrafficTable&) = delete;
  TrafficTable& operator=(const TrafficTable&) = delete;
  // Counts one event of key (cut to kTrafficKeyBytes); an empty key is not
  // counted. requestTime, when given, feeds the key's time figures.
  void add(std::string_view key, int64_t bytes, const std::optional<double>& requestTime = std::nullopt);
  // Counts count events of key at once (bytes their sum).
  void addCount(std::string_view key, int64_t count, int64_t bytes);
  // The n keys of highest count; otherCount/otherBytes are what the table
  // counted beyond them.
  TrafficTop top(int64_t n) const;
  using Map = std::unordered_map<std::string, Entry, TrafficKeyHash, std::equal_to<>>;
  const Map& entries() const { return map_; }
  bool exact() const { return pruned_ == 0; }
  int64_t maxError() const { return maxError_; }

 private:
  void prune();
  std::size_t cap_;
  Entry& slot(std::string_view key);
  Map map_;
  // The last key counted and its entry (until the next pruning): runs of
  // one key (a method, a host) skip the hashing.
  std::string lastKey_;
  Entry* last_ = nullptr;
  int64_t total_ = 0;  // events counted (keys not empty)
  int64_t totalBytes_ = 0;
  int64_t pruned_ = 0;    // keys dropped
  int64_t maxError_ = 0;  // the largest count dropped
};

// Latency values in a fixed histogram of milliseconds.
class LatencyHistogram {
 public:
  void add(double seconds);
  int64_t count() const { return count_; }
  // The nearest-rank percentile p (0 < p <= 100), in seconds.
  double percentile(double p) const;
  TrafficLatency summary() const;

 private:
  static std::size_t bin(uint64_t ms);
  static double binValue(std::size_t i);  // ms
  std::vector<int64_t> bins_;
  int64_t count_ = 0;
  double max_ = 0;
  double sum_ = 0;
};

class TrafficAccumulator {
 public:
  explicit TrafficAccumulator(TrafficFilter filter = {}) : filter_(std::move(filter)) {}
  // Counts one event of the window (whether or not the filter takes it).
  void add(const TrafficEvent& e);
  // The document's figures (file, query and countries are the reader's).
  NginxTraffic document(int64_t top) const;
  // The clients counted so far and their events (for the countries list).
  const TrafficTable& clients() const { return clients_; }
  int64_t matched() const { return requests_; }

 private:
  // Counts by class in order, then the statuses of no class.
  using ClassCounts = std::array<int64_t, 6>;
  void addToSeries(double epoch, std::size_t slot);
  TrafficFilter filter_;
  int64_t scanned_ = 0;
  int64_t requests_ = 0;
  int64_t bytes_ = 0;
  int64_t untimed_ = 0;
  bool anyTime_ = false;
  double first_ = 0, last_ = 0;
  ClassCounts classes_{};
  std::array<int64_t, 1000> codes_{};
  int64_t otherCodes_ = 0;
  int64_t bucketSeconds_ = 60;
  std::map<int64_t, ClassCounts> series_;  // by bucket start
  int64_t lastBucket_ = 0;                  // the last bucket counted,
  ClassCounts* lastCounts_ = nullptr;       // until the buckets widen
  TrafficTable methods_, paths_, clients_, agents_, referrers_, hosts_, cache_;
  LatencyHistogram requestTime_, upstreamTime_;
};

// RFC 3339 UTC text of epoch seconds, with milliseconds only when they are
// not zero.
std::string trafficTime(double epoch);

// The index of a status's class in the document's order: 0 for 100-199,
// 1, 2, 3, and 4 for 500-599; -1 for a status outside 100-599, which
// belongs to no class (counted apart under kStatusOther, taken by no class
// filter).
int statusClassIndex(int64_t status);


}  // namespace gatewarden::logs
