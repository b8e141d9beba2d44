// The traffic document's accumulators: the bounded count tables, the
// latency histogram and the accumulator that feeds them event by event.
#include "internal/collectors/logs/traffic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "internal/collectors/logs/audit_time.hpp"
#include "internal/util/saturating.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

// A key cut to the table's limit, on a UTF-8 character boundary.
std::string_view cutKey(std::string_view key) {
  // Keys up to kTrafficKeyBytes pass whole; longer ones are cut so every key a table holds fits
  // its limit.
  if (key.size() <= kTrafficKeyBytes) return key;
  // Starting at the limit, the cut backs off over UTF-8 continuation bytes (10xxxxxx) so it lands
  // before a lead byte: a key of limit-1 ASCII bytes followed by a two-byte character keeps just
  // those limit-1 bytes.
  std::size_t n = kTrafficKeyBytes;
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
  return key.substr(0, n);
}

// Indexes 0 to 4 name the classes; the index one past them, kClassNames.size(), is the slot for
// statuses of no class in the class counts and in the series points.
constexpr std::array<const char*, 5> kClassNames{"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// ---- tables ----

TrafficTable::Entry& TrafficTable::slot(std::string_view key) {
  // A one-entry cache of the last key's entry skips the lookup for runs of one key; last_ points
  // into map_, so prune clears it before erasing anything.
  if (last_ && key == lastKey_) return *last_;
  auto it = map_.find(key);
  if (it == map_.end()) {
    // The table grows to twice its cap before pruning back to cap_ entries, so a prune runs about
    // once per cap_ new keys rather than on each one.
    if (map_.size() >= 2 * cap_) prune();
    it = map_.emplace(std::string(key), Entry{}).first;
  }
  lastKey_.assign(key);
  last_ = &it->second;
  return it->second;
}

// Empty keys are not counted at all, not even in total_; every other call counts toward total_ and
// totalBytes_ even if prune later drops its key, which is what lets top report the dropped share
// as other. Byte sums saturate instead of wrapping.
void TrafficTable::add(std::string_view key, int64_t bytes, const std::optional<double>& requestTime) {
  if (key.empty()) return;
  Entry& e = slot(cutKey(key));
  ++e.count;
  util::AddSaturating(e.bytes, bytes);
  ++total_;
  util::AddSaturating(totalBytes_, bytes);
  // Only events with a request time feed timed, timeSum and timeMax, from which document ranks the
  // slowest paths.
  if (requestTime) {
    ++e.timed;
    e.timeSum += *requestTime;
    e.timeMax = std::max(e.timeMax, *requestTime);
  }
}

// Merges a count already made elsewhere, as countriesOf does with each client's totals; keys with
// no positive count are skipped.
void TrafficTable::addCount(std::string_view key, int64_t count, int64_t bytes) {
  if (key.empty() || count <= 0) return;
  Entry& e = slot(cutKey(key));
  e.count += count;
  util::AddSaturating(e.bytes, bytes);
  total_ += count;
  util::AddSaturating(totalBytes_, bytes);
}

namespace {
using EntryRef = std::pair<const std::string*, const TrafficTable::Entry*>;
// Highest count first, equal counts by key.
bool byCount(const EntryRef& a, const EntryRef& b) {
  if (a.second->count != b.second->count) return a.second->count > b.second->count;
  return *a.first < *b.first;
}
}  // namespace

// Keeps the cap_ entries that rank first by byCount and erases the rest, counting them in pruned_;
// maxError_ keeps the largest count ever erased, which top reports beside its list.
void TrafficTable::prune() {
  if (map_.size() <= cap_) return;
  last_ = nullptr;
  std::vector<Map::const_iterator> all;
  all.reserve(map_.size());
  for (auto it = map_.cbegin(); it != map_.cend(); ++it) all.push_back(it);
  auto order = [](const Map::const_iterator& a, const Map::const_iterator& b) {
    return byCount(EntryRef{&a->first, &a->second}, EntryRef{&b->first, &b->second});
  };
  // nth_element needs random access, so the map's iterators are gathered in a vector; afterwards
  // the first cap_ of them are the best-ranked entries in no particular order, and everything from
  // position cap_ on is erased.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cap_), all.end(), order);
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(cap_); it != all.end(); ++it) {
    maxError_ = std::max(maxError_, (*it)->second.count);
    map_.erase(*it);
    ++pruned_;
  }
}

// distinct counts the keys held now, so after pruning it is not the number ever seen; an n below
// zero lists nothing, and partial_sort orders only the keep entries that are listed.
TrafficTop TrafficTable::top(int64_t n) const {
  TrafficTop t;
  t.distinct = static_cast<int64_t>(map_.size());
  t.exact = exact();
  t.maxError = maxError_;
  std::vector<EntryRef> all;
  all.reserve(map_.size());
  for (const auto& [k, e] : map_) all.emplace_back(&k, &e);
  const std::size_t keep = std::min(all.size(), static_cast<std::size_t>(std::max<int64_t>(n, 0)));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), byCount);
  int64_t listed = 0, listedBytes = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    t.items.push_back(TrafficItem{*all[i].first, all[i].second->count, all[i].second->bytes});
    listed += all[i].second->count;
    util::AddSaturating(listedBytes, all[i].second->bytes);
  }
  // Never negative: the listed keys' bytes are part of the total (which
  // stops at the limit no sooner than they do).
  t.otherCount = total_ - listed;
  // Example: bytes INT64_MAX twice for a, 1100 for b, and INT64_MAX then 1 for c saturate both c's
  // bytes and totalBytes_ at INT64_MAX, so listing c alone leaves otherBytes 0 and otherCount 6 -
  // 3 = 3.
  t.otherBytes = totalBytes_ - listedBytes;
  return t;
}

// ---- latency ----

namespace {
// Exact milliseconds under 2048 ms, then 256 bins per power of two for exponents 11 to 49, so
// kBins = 2048 + 39 × 256 = 12032.
constexpr uint64_t kExactMs = 2048;  // below this, one bin per millisecond
constexpr unsigned kSubBits = 8;     // 256 bins per doubling above
constexpr unsigned kMaxExp = 49;     // values are capped at 2^50 ms
constexpr std::size_t kBins = kExactMs + (kMaxExp - 10) * (1u << kSubBits);
}  // namespace

// For 2048 ms or more, e is the position of the highest set bit and sub the eight bits just below
// it: 3000 ms has e 11 and sub (3000 >> 3) & 255 = 119, giving bin 2048 + 0 + 119 = 2167.
std::size_t LatencyHistogram::bin(uint64_t ms) {
  if (ms < kExactMs) return static_cast<std::size_t>(ms);
  // Clamping to 2^50 - 1 keeps e at most 49, so the highest index is 2048 + 38 × 256 + 255 =
  // 12031, the last bin.
  if (ms >= (uint64_t{1} << (kMaxExp + 1))) ms = (uint64_t{1} << (kMaxExp + 1)) - 1;
  const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(ms));  // >= 11
  const uint64_t sub = (ms >> (e - kSubBits)) & ((1u << kSubBits) - 1);
  return kExactMs + (e - 11) * (1u << kSubBits) + static_cast<std::size_t>(sub);
}

// Inverts bin to the midpoint of the bin's range: bin 2167 covers 3000 to 3007 ms and yields 3004;
// above 2048 ms the midpoint is within 1/512 of any value in its bin.
double LatencyHistogram::binValue(std::size_t i) {
  if (i < kExactMs) return static_cast<double>(i);
  const std::size_t k = i - kExactMs;
  const unsigned e = 11 + static_cast<unsigned>(k >> kSubBits);
  const uint64_t sub = k & ((1u << kSubBits) - 1);
  const uint64_t lower = ((uint64_t{1} << kSubBits) + sub) << (e - kSubBits);
  const uint64_t width = uint64_t{1} << (e - kSubBits);
  return static_cast<double>(lower) + static_cast<double>(width) / 2;
}

// Negative and non-finite times are ignored, and the bins are allocated only on the first accepted
// value; sum_ and max_ keep the exact seconds, so max and mean are never binned.
void LatencyHistogram::add(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return;
  if (bins_.empty()) bins_.assign(kBins, 0);
  // Adding 0.5 before truncation rounds to the nearest millisecond; the cap at 1e15, below 2^50,
  // keeps the cast to uint64_t in range.
  const double ms = std::min(seconds * 1000.0 + 0.5, 1.0e15);
  ++bins_[bin(static_cast<uint64_t>(ms))];
  ++count_;
  sum_ += seconds;
  max_ = std::max(max_, seconds);
}

// Nearest rank: rank = ceil(p% of count), at least 1, and the first bin whose running total
// reaches it gives the answer in seconds, capped at max_ so a midpoint never exceeds the largest
// value. For 1 to 100 ms, p90 has rank 90 and stops at bin 90, 0.090 s.
double LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<int64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  int64_t seen = 0;
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    seen += bins_[i];
    if (seen >= std::max<int64_t>(rank, 1)) return std::min(binValue(i) / 1000.0, max_);
  }
  // Reached only when rank exceeds count_, as for p above 100, since each add bumps one bin and
  // count_ together.
  return max_;
}

TrafficLatency LatencyHistogram::summary() const {
  TrafficLatency l;
  l.count = count_;
  l.p50 = percentile(50);
  l.p90 = percentile(90);
  l.p99 = percentile(99);
  l.max = max_;
  l.mean = count_ ? sum_ / static_cast<double>(count_) : 0;
  return l;
}

// ---- the accumulator ----

void TrafficAccumulator::addToSeries(double epoch, std::size_t slot) {
  // Floors t to a multiple of bucketSeconds_; the double modulo keeps negative seconds rounding
  // down, so -1 with 60-second buckets goes to -60, not 0.
  auto bucketOf = [&](double t) {
    const auto s = static_cast<int64_t>(std::floor(t));
    return s - (((s % bucketSeconds_) + bucketSeconds_) % bucketSeconds_);
  };
  int64_t key = bucketOf(epoch);
  // Consecutive events in one bucket skip the map lookup through lastCounts_, which points into
  // series_.
  if (lastCounts_ && key == lastBucket_) {
    ++(*lastCounts_)[slot];
    return;
  }
  auto it = series_.find(key);
  if (it == series_.end()) {
    // While the series is full, the width doubles and each old bucket merges into the one its
    // start now falls in; the new key is recomputed at the new width, and if that bucket already
    // exists nothing is added, otherwise the check repeats, since sparse far-apart buckets may not
    // merge at all.
    while (series_.size() >= kTrafficMaxBuckets) {
      // Too many buckets: each pair becomes one of twice the width.
      bucketSeconds_ *= 2;
      std::map<int64_t, ClassCounts> wider;
      for (const auto& [k, c] : series_) {
        auto& w = wider[bucketOf(static_cast<double>(k))];
        for (std::size_t i = 0; i < c.size(); ++i) w[i] += c[i];
      }
      // The old nodes leave with wider at the end of this pass, so lastCounts_ is stale from here
      // until it is set again below.
      series_.swap(wider);
      key = bucketOf(epoch);
      if (series_.count(key)) break;
    }
    it = series_.try_emplace(key).first;
  }
  lastBucket_ = key;
  lastCounts_ = &it->second;
  ++it->second[slot];
}

// scanned_ counts every event offered, requests_ only those the filter passes; from here on the
// event reaches every count.
void TrafficAccumulator::add(const TrafficEvent& e) {
  ++scanned_;
  if (!filter_.matches(e)) return;
  ++requests_;
  util::AddSaturating(bytes_, e.bytes);
  // The classes in order, then the statuses of no class.
  const int cls = statusClassIndex(e.status);
  // A negative answer from statusClassIndex goes to the slot after the five classes.
  const std::size_t slot = cls < 0 ? kClassNames.size() : static_cast<std::size_t>(cls);
  ++classes_[slot];
  // Statuses outside the range of codes_, such as negative ones, are counted once in otherCodes_.
  if (e.status >= 0 && e.status < static_cast<int64_t>(codes_.size())) ++codes_[static_cast<std::size_t>(e.status)];
  else ++otherCodes_;
  // Events without a usable time count as untimed and stay out of the span and the series, but
  // still go to every table below.
  if (e.timed && std::isfinite(e.epoch)) {
    // The first timed event seeds both ends, so the min and max below start from a real value.
    if (!anyTime_) first_ = last_ = e.epoch;
    first_ = std::min(first_, e.epoch);
    last_ = std::max(last_, e.epoch);
    anyTime_ = true;
    addToSeries(e.epoch, slot);
  } else {
    ++untimed_;
  }
  // Each table skips empty keys, so a field read as empty is not listed; only paths take request
  // times, for slowestPaths.
  methods_.add(e.method, e.bytes);
  paths_.add(e.path, e.bytes, e.requestTime);
  clients_.add(e.client, e.bytes);
  agents_.add(e.userAgent, e.bytes);
  referrers_.add(e.referer, e.bytes);
  hosts_.add(e.host, e.bytes);
  cache_.add(e.cacheStatus, e.bytes);
  if (e.requestTime) requestTime_.add(*e.requestTime);
  if (e.upstreamTime) upstreamTime_.add(*e.upstreamTime);
}

// Reads the counts without changing them, so the document can be built more than once.
NginxTraffic TrafficAccumulator::document(int64_t top) const {
  NginxTraffic d;
  d.eventsScanned = scanned_;
  if (anyTime_) {
    d.span.first = trafficTime(first_);
    d.span.last = trafficTime(last_);
    d.span.seconds = last_ - first_;
  }
  d.totals.requests = requests_;
  d.totals.bytes = bytes_;
  d.totals.untimed = untimed_;
  // Rates divide by at least one second: a single timed event, span 0, gives per-second rates
  // equal to the totals, and untimed requests count in the rates too.
  const double per = std::max(d.span.seconds, 1.0);
  d.totals.requestsPerSecond = static_cast<double>(requests_) / per;
  d.totals.bytesPerSecond = static_cast<double>(bytes_) / per;
  for (std::size_t i = 0; i < kClassNames.size(); ++i)
    if (classes_[i]) d.statusClasses[kClassNames[i]] = classes_[i];
  if (const int64_t other = classes_[kClassNames.size()]) d.statusClasses[kStatusOther] = other;
  for (std::size_t i = 0; i < codes_.size(); ++i)
    if (codes_[i]) d.statusCodes[std::to_string(i)] = codes_[i];
  if (otherCodes_) d.statusCodes["other"] = otherCodes_;
  d.series.bucketSeconds = bucketSeconds_;
  d.series.points.reserve(series_.size());
  // series_ is an ordered map, so points come out oldest first, and buckets no event reached are
  // absent.
  for (const auto& [k, c] : series_) {
    TrafficPoint p;
    p.t = trafficTime(static_cast<double>(k));
    p.c1xx = c[0];
    p.c2xx = c[1];
    p.c3xx = c[2];
    p.c4xx = c[3];
    p.c5xx = c[4];
    p.other = c[5];
    d.series.points.push_back(std::move(p));
  }
  d.methods = methods_.top(top);
  d.paths = paths_.top(top);
  d.clients = clients_.top(top);
  d.userAgents = agents_.top(top);
  d.referrers = referrers_.top(top);
  d.hosts = hosts_.top(top);
  d.cacheStatuses = cache_.top(top);
  if (requestTime_.count()) d.requestTime = requestTime_.summary();
  if (upstreamTime_.count()) d.upstreamTime = upstreamTime_.summary();
  // Slowest paths come from the paths entries still held after pruning, only those with request
  // times, ranked by largest time, then mean, then key, keeping at most top of them.
  std::vector<std::pair<const std::string*, const TrafficTable::Entry*>> timed;
  for (const auto& [k, e] : paths_.entries())
    if (e.timed > 0) timed.emplace_back(&k, &e);
  auto mean = [](const TrafficTable::Entry* e) { return e->timeSum / static_cast<double>(e->timed); };
  const std::size_t keep = std::min(timed.size(), static_cast<std::size_t>(std::max<int64_t>(top, 0)));
  std::partial_sort(timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(keep), timed.end(),
                    [&](const auto& a, const auto& b) {
                      if (a.second->timeMax != b.second->timeMax) return a.second->timeMax > b.second->timeMax;
                      if (mean(a.second) != mean(b.second)) return mean(a.second) > mean(b.second);
                      return *a.first < *b.first;
                    });
  for (std::size_t i = 0; i < keep; ++i)
    d.slowestPaths.push_back(
        TrafficSlowPath{*timed[i].first, timed[i].second->timed, timed[i].second->timeMax, mean(timed[i].second)});
  return d;
}

// Milliseconds are rounded after flooring, so a fraction of .9996 rounds to 1000 and carries into
// the next second; a zero millisecond part is left out of the text. Flooring gives negative epochs
// a positive fraction: -0.25 becomes second -1 plus 750 ms.
std::string trafficTime(double epoch) {
  double whole = std::floor(epoch);
  auto ms = static_cast<int64_t>(std::llround((epoch - whole) * 1000.0));
  if (ms >= 1000) {
    whole += 1;
    ms -= 1000;
  }
  EventTime t;
  t.sec = std::chrono::sys_seconds{std::chrono::seconds{static_cast<int64_t>(whole)}};
  const CivilTime c = civilUTC(t);
  char buf[48];
  if (ms)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03lldZ", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second, static_cast<long long>(ms));
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
  return buf;
}

}  // namespace gatewarden::logs
