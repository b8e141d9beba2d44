#include "internal/collectors/logs/traffic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/fields.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

// The index of a status's class (0 for 1xx .. 4 for 5xx), as statusClass.
int classIndex(int64_t status) {
  if (status >= 100 && status <= 199) return 0;
  if (status < 300) return 1;
  if (status < 400) return 2;
  if (status < 500) return 3;
  return 4;
}

constexpr std::array<const char*, 5> kClassNames{"1xx", "2xx", "3xx", "4xx", "5xx"};

// A text value of the object, "" for an absent or "-" one.
void textOf(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = o.find(key);
  if (v && v->is_string()) out.assign(v->as_string());
  else out = str(v);
  if (out == "-") out.clear();
}

// The first present of keys as text (firstStr without a copy when absent).
void firstText(const json::Object& o, std::initializer_list<std::string_view> keys, std::string& out) {
  const json::Value* v = firstPresent(o, keys);
  if (v && v->is_string()) out.assign(v->as_string());
  else out = str(v);
}

// A time in seconds: a number, or text that holds one; "-" and "" none.
std::optional<double> secondsOf(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) {
    const double d = v->as_double();
    if (std::isfinite(d) && d >= 0) return d;
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view t = util::TrimSpace(v->as_string());
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// The sum of an upstream time list ("0.010, 0.020 : 0.005"); entries that
// are no number ("-") are skipped; none at all gives nothing.
std::optional<double> upstreamSum(std::string_view t) {
  double sum = 0;
  bool any = false;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == ',' || t[i] == ':')) ++i;
    std::size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != ',' && t[j] != ':') ++j;
    if (j > i) {
      double d = 0;
      auto [p, ec] = std::from_chars(t.data() + i, t.data() + j, d);
      if (ec == std::errc() && p == t.data() + j && std::isfinite(d) && d >= 0) {
        sum += d;
        any = true;
      }
    }
    i = j;
  }
  if (!any) return std::nullopt;
  return sum;
}
std::optional<double> upstreamSum(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return secondsOf(v);
  if (!v->is_string()) return std::nullopt;
  return upstreamSum(std::string_view(v->as_string()));
}

double epochOf(const EventTime& t) {
  return static_cast<double>(t.sec.time_since_epoch().count()) + static_cast<double>(t.nsec) / 1e9;
}

// A key cut to the table's limit, on a UTF-8 character boundary.
std::string_view cutKey(std::string_view key) {
  if (key.size() <= kTrafficKeyBytes) return key;
  std::size_t n = kTrafficKeyBytes;
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
  return key.substr(0, n);
}

bool parseClasses(std::string_view item, unsigned& classes, std::vector<int64_t>& statuses) {
  if (item.size() != 3) return false;
  if ((item[1] == 'x' || item[1] == 'X') && (item[2] == 'x' || item[2] == 'X') && item[0] >= '1' && item[0] <= '5') {
    classes |= 1u << (item[0] - '0');
    return true;
  }
  int64_t code = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return false;
    code = code * 10 + (c - '0');
  }
  if (code < 100 || code > 599) return false;
  statuses.push_back(code);
  return true;
}

// A time parameter: RFC 3339 (as the logs write it) or Unix seconds.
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
  return epochOf(et);
}

}  // namespace

// ---- events ----

namespace {

// The event's time: the text the log wrote, else $msec (msec is only
// looked at when the text gives none).
void timeOf(TrafficEvent& e, const std::string* text, const std::function<const json::Value*()>& msec) {
  e.timed = false;
  e.epoch = 0;
  if (text) {
    if (*text != e.lastTimeText || e.lastTimeText.empty()) {
      const EventTime et = parseEventTime(*text);
      e.lastTimeText = *text;
      e.lastTimeEpoch.reset();
      if (!et.IsZero()) e.lastTimeEpoch = epochOf(et);
    }
    if (e.lastTimeEpoch) {
      e.timed = true;
      e.epoch = *e.lastTimeEpoch;
      return;
    }
  }
  // Up to the end of year 9999, as the time texts.
  constexpr double kLastEpoch = 253402300800.0;
  if (std::optional<double> ms = secondsOf(msec()); ms && *ms > 0 && *ms < kLastEpoch) {
    e.timed = true;
    e.epoch = *ms;
  }
}

}  // namespace

void trafficEventFrom(const json::Object& o, TrafficEvent& e) {
  const json::Value* t = firstPresent(o, {"ts", "time", "timestamp"});
  timeOf(e, t && t->is_string() ? &t->as_string() : nullptr, [&] { return o.find("msec"); });
  firstText(o, {"method", "request_method"}, e.method);
  firstText(o, {"request_uri", "requestURI"}, e.path);
  if (e.path.empty() || e.path == "-") textOf(o, "uri", e.path);
  if (std::size_t q = e.path.find('?'); q != std::string::npos) e.path.resize(q);
  e.client = accessClientAddr(o);
  textOf(o, "user_agent", e.userAgent);
  textOf(o, "referer", e.referer);
  textOf(o, "host", e.host);
  textOf(o, "upstream_cache_status", e.cacheStatus);
  e.status = 0;
  if (const json::Value* v = o.find("status")) e.status = util::AnyToInt64(*v);
  e.bytes = 0;
  if (const json::Value* v = o.find("body_bytes_sent")) e.bytes = util::AnyToInt64(*v);
  else if (const json::Value* b = o.find("bytes_sent")) e.bytes = util::AnyToInt64(*b);
  if (e.bytes < 0) e.bytes = 0;
  e.requestTime = secondsOf(o.find("request_time"));
  e.upstreamTime = upstreamSum(o.find("upstream_response_time"));
}

void trafficEventFromLine(const AccessLine& line, TrafficEvent& e) {
  using F = AccessField;
  // What the matcher's object would hold: "-" and empty fields are absent,
  // escapes decoded, numbers as numbers.
  auto present = [](std::string_view raw) { return !raw.empty() && raw != "-"; };
  auto text = [&](std::string_view raw, std::string& out) {
    if (!present(raw)) out.clear();
    else if (raw.find('\\') == std::string_view::npos) out.assign(raw);
    else out = unescapeAccessText(raw);
  };
  auto value = [&](std::string_view raw) {
    double d = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (ec == std::errc() && p == raw.data() + raw.size()) return json::Value::Number(d);
    return json::Value(unescapeAccessText(raw));
  };
  // $request split into method and URI.
  std::string request, reqMethod, reqURI;
  if (std::string_view r = line[F::Request]; present(r)) {
    request = unescapeAccessText(r);
    if (const std::size_t sp = request.find(' '); sp != std::string::npos) {
      std::string_view rest = std::string_view(request).substr(sp + 1);
      const std::size_t last = rest.rfind(' ');
      if (last != std::string_view::npos && rest.compare(last + 1, 5, "HTTP/") == 0) rest = rest.substr(0, last);
      reqMethod = request.substr(0, sp);
      reqURI = rest;
    }
  }
  std::string timeText;
  bool hasTime = false;
  if (std::string_view t = line[F::TimeISO8601]; present(t)) {
    text(t, timeText);
    hasTime = true;
  } else if (std::string_view tl = line[F::TimeLocal]; present(tl)) {
    timeText = isoFromTimeLocal(tl);
    if (timeText.empty()) text(tl, timeText);
    hasTime = true;
  }
  json::Value msec;
  timeOf(e, hasTime ? &timeText : nullptr, [&]() -> const json::Value* {
    if (!present(line[F::Msec])) return nullptr;
    msec = value(line[F::Msec]);
    return &msec;
  });
  if (present(line[F::Method])) text(line[F::Method], e.method);
  else e.method = reqMethod;
  if (present(line[F::RequestURI])) text(line[F::RequestURI], e.path);
  else e.path = reqURI;
  if (e.path.empty() || e.path == "-") text(line[F::URI], e.path);
  if (std::size_t q = e.path.find('?'); q != std::string::npos) e.path.resize(q);
  text(present(line[F::RemoteAddr]) ? line[F::RemoteAddr] : line[F::RealIPRemoteAddr], e.client);
  auto dashless = [&](std::string_view raw, std::string& out) {
    text(raw, out);
    if (out == "-") out.clear();
  };
  dashless(line[F::UserAgent], e.userAgent);
  dashless(line[F::Referer], e.referer);
  dashless(line[F::Host], e.host);
  dashless(line[F::UpstreamCacheStatus], e.cacheStatus);
  e.status = present(line[F::Status]) ? util::AnyToInt64(value(line[F::Status])) : 0;
  e.bytes = 0;
  if (present(line[F::BodyBytesSent])) e.bytes = util::AnyToInt64(value(line[F::BodyBytesSent]));
  else if (present(line[F::BytesSent])) e.bytes = util::AnyToInt64(value(line[F::BytesSent]));
  if (e.bytes < 0) e.bytes = 0;
  e.requestTime.reset();
  if (present(line[F::RequestTime])) {
    const json::Value v = value(line[F::RequestTime]);
    e.requestTime = secondsOf(&v);
  }
  e.upstreamTime.reset();
  if (std::string_view u = line[F::UpstreamResponseTime]; present(u)) {
    std::string t;
    text(u, t);
    e.upstreamTime = upstreamSum(std::string_view(t));
  }
}

bool TrafficFilter::matches(const TrafficEvent& e) const {
  if (classes || !statuses.empty()) {
    const bool byClass = classes & (1u << (classIndex(e.status) + 1));
    const bool byCode = std::find(statuses.begin(), statuses.end(), e.status) != statuses.end();
    if (!byClass && !byCode) return false;
  }
  if (!pathPrefix.empty() && e.path.compare(0, pathPrefix.size(), pathPrefix) != 0) return false;
  if (!client.empty() && e.client != client) return false;
  if (from || to) {
    if (!e.timed) return false;
    if (from && e.epoch < *from) return false;
    if (to && e.epoch > *to) return false;
  }
  return true;
}

TrafficQueryResult parseTrafficQuery(const TrafficParams& p) {
  TrafficQueryResult r;
  auto bad = [&](const char* param, std::string msg) {
    r.badParam = param;
    r.error = std::move(msg);
    return r;
  };
  TrafficQuery& q = r.query;
  constexpr std::size_t kMaxParamBytes = 2048;
  if (!p.status.empty()) {
    std::size_t items = 0;
    for (std::string_view rest = p.status; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      std::string_view item = util::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (++items > 16 || !parseClasses(item, q.filter.classes, q.filter.statuses))
        return bad("status", "status must be up to 16 comma-separated classes (4xx) or codes (404)");
    }
  }
  if (p.path.size() > kMaxParamBytes) return bad("path", "path is longer than 2048 bytes");
  q.filter.pathPrefix = p.path;
  if (p.client.size() > 256) return bad("client", "client is longer than 256 bytes");
  q.filter.client = p.client;
  if (!p.from.empty()) {
    q.filter.from = parseTimeParam(p.from);
    if (!q.filter.from) return bad("from", "from must be an RFC 3339 time or Unix seconds");
  }
  if (!p.to.empty()) {
    q.filter.to = parseTimeParam(p.to);
    if (!q.filter.to) return bad("to", "to must be an RFC 3339 time or Unix seconds");
  }
  if (q.filter.from && q.filter.to && *q.filter.to < *q.filter.from) return bad("to", "to is before from");
  if (!p.top.empty()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(p.top.data(), p.top.data() + p.top.size(), n);
    const bool whole = ec == std::errc() && ptr == p.top.data() + p.top.size();
    if (ec == std::errc::result_out_of_range && !p.top.empty() && p.top[0] != '-') n = kTrafficTopMax;
    else if (!whole || n < 1) return bad("top", "top must be a whole number from 1 to 100");
    q.top = std::min(n, kTrafficTopMax);
  }
  q.echo = TrafficFilterEcho{p.status, p.path, p.client, p.from, p.to, q.top};
  return r;
}

// ---- tables ----

TrafficTable::Entry& TrafficTable::slot(std::string_view key) {
  if (last_ && key == lastKey_) return *last_;
  auto it = map_.find(key);
  if (it == map_.end()) {
    if (map_.size() >= 2 * cap_) prune();
    it = map_.emplace(std::string(key), Entry{}).first;
  }
  lastKey_.assign(key);
  last_ = &it->second;
  return it->second;
}

void TrafficTable::add(std::string_view key, int64_t bytes, const std::optional<double>& requestTime) {
  if (key.empty()) return;
  Entry& e = slot(cutKey(key));
  ++e.count;
  e.bytes += bytes;
  ++total_;
  totalBytes_ += bytes;
  if (requestTime) {
    ++e.timed;
    e.timeSum += *requestTime;
    e.timeMax = std::max(e.timeMax, *requestTime);
  }
}

void TrafficTable::addCount(std::string_view key, int64_t count, int64_t bytes) {
  if (key.empty() || count <= 0) return;
  Entry& e = slot(cutKey(key));
  e.count += count;
  e.bytes += bytes;
  total_ += count;
  totalBytes_ += bytes;
}

namespace {
using EntryRef = std::pair<const std::string*, const TrafficTable::Entry*>;
// Highest count first, equal counts by key.
bool byCount(const EntryRef& a, const EntryRef& b) {
  if (a.second->count != b.second->count) return a.second->count > b.second->count;
  return *a.first < *b.first;
}
}  // namespace

void TrafficTable::prune() {
  if (map_.size() <= cap_) return;
  last_ = nullptr;
  std::vector<Map::const_iterator> all;
  all.reserve(map_.size());
  for (auto it = map_.cbegin(); it != map_.cend(); ++it) all.push_back(it);
  auto order = [](const Map::const_iterator& a, const Map::const_iterator& b) {
    return byCount(EntryRef{&a->first, &a->second}, EntryRef{&b->first, &b->second});
  };
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cap_), all.end(), order);
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(cap_); it != all.end(); ++it) {
    maxError_ = std::max(maxError_, (*it)->second.count);
    map_.erase(*it);
    ++pruned_;
  }
}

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
    listedBytes += all[i].second->bytes;
  }
  t.otherCount = total_ - listed;
  t.otherBytes = totalBytes_ - listedBytes;
  return t;
}

// ---- latency ----

namespace {
constexpr uint64_t kExactMs = 2048;  // below this, one bin per millisecond
constexpr unsigned kSubBits = 8;     // 256 bins per doubling above
constexpr unsigned kMaxExp = 49;     // values are capped at 2^50 ms
constexpr std::size_t kBins = kExactMs + (kMaxExp - 10) * (1u << kSubBits);
}  // namespace

std::size_t LatencyHistogram::bin(uint64_t ms) {
  if (ms < kExactMs) return static_cast<std::size_t>(ms);
  if (ms >= (uint64_t{1} << (kMaxExp + 1))) ms = (uint64_t{1} << (kMaxExp + 1)) - 1;
  const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(ms));  // >= 11
  const uint64_t sub = (ms >> (e - kSubBits)) & ((1u << kSubBits) - 1);
  return kExactMs + (e - 11) * (1u << kSubBits) + static_cast<std::size_t>(sub);
}

double LatencyHistogram::binValue(std::size_t i) {
  if (i < kExactMs) return static_cast<double>(i);
  const std::size_t k = i - kExactMs;
  const unsigned e = 11 + static_cast<unsigned>(k >> kSubBits);
  const uint64_t sub = k & ((1u << kSubBits) - 1);
  const uint64_t lower = ((uint64_t{1} << kSubBits) + sub) << (e - kSubBits);
  const uint64_t width = uint64_t{1} << (e - kSubBits);
  return static_cast<double>(lower) + static_cast<double>(width) / 2;
}

void LatencyHistogram::add(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return;
  if (bins_.empty()) bins_.assign(kBins, 0);
  const double ms = std::min(seconds * 1000.0 + 0.5, 1.0e15);
  ++bins_[bin(static_cast<uint64_t>(ms))];
  ++count_;
  sum_ += seconds;
  max_ = std::max(max_, seconds);
}

double LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<int64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  int64_t seen = 0;
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    seen += bins_[i];
    if (seen >= std::max<int64_t>(rank, 1)) return std::min(binValue(i) / 1000.0, max_);
  }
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

void TrafficAccumulator::addToSeries(double epoch, int64_t cls) {
  auto bucketOf = [&](double t) {
    const auto s = static_cast<int64_t>(std::floor(t));
    return s - (((s % bucketSeconds_) + bucketSeconds_) % bucketSeconds_);
  };
  int64_t key = bucketOf(epoch);
  if (lastCounts_ && key == lastBucket_) {
    ++(*lastCounts_)[static_cast<std::size_t>(cls)];
    return;
  }
  auto it = series_.find(key);
  if (it == series_.end()) {
    while (series_.size() >= kTrafficMaxBuckets) {
      // Too many buckets: each pair becomes one of twice the width.
      bucketSeconds_ *= 2;
      std::map<int64_t, std::array<int64_t, 5>> wider;
      for (const auto& [k, c] : series_) {
        auto& w = wider[bucketOf(static_cast<double>(k))];
        for (std::size_t i = 0; i < 5; ++i) w[i] += c[i];
      }
      series_.swap(wider);
      key = bucketOf(epoch);
      if (series_.count(key)) break;
    }
    it = series_.try_emplace(key).first;
  }
  lastBucket_ = key;
  lastCounts_ = &it->second;
  ++it->second[static_cast<std::size_t>(cls)];
}

void TrafficAccumulator::add(const TrafficEvent& e) {
  ++scanned_;
  if (!filter_.matches(e)) return;
  ++requests_;
  bytes_ += e.bytes;
  const int cls = classIndex(e.status);
  ++classes_[static_cast<std::size_t>(cls)];
  if (e.status >= 0 && e.status < static_cast<int64_t>(codes_.size())) ++codes_[static_cast<std::size_t>(e.status)];
  else ++otherCodes_;
  if (e.timed && std::isfinite(e.epoch)) {
    if (!anyTime_) first_ = last_ = e.epoch;
    first_ = std::min(first_, e.epoch);
    last_ = std::max(last_, e.epoch);
    anyTime_ = true;
    addToSeries(e.epoch, cls);
  } else {
    ++untimed_;
  }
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
  const double per = std::max(d.span.seconds, 1.0);
  d.totals.requestsPerSecond = static_cast<double>(requests_) / per;
  d.totals.bytesPerSecond = static_cast<double>(bytes_) / per;
  for (std::size_t i = 0; i < 5; ++i)
    if (classes_[i]) d.statusClasses[kClassNames[i]] = classes_[i];
  for (std::size_t i = 0; i < codes_.size(); ++i)
    if (codes_[i]) d.statusCodes[std::to_string(i)] = codes_[i];
  if (otherCodes_) d.statusCodes["other"] = otherCodes_;
  d.series.bucketSeconds = bucketSeconds_;
  d.series.points.reserve(series_.size());
  for (const auto& [k, c] : series_) {
    TrafficPoint p;
    p.t = trafficTime(static_cast<double>(k));
    p.c1xx = c[0];
    p.c2xx = c[1];
    p.c3xx = c[2];
    p.c4xx = c[3];
    p.c5xx = c[4];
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
