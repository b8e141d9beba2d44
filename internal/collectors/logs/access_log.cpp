// The access log reader: only the page's records become events (and cost
// GeoIP lookups), the newest events are read from the file's end, and the
// traffic document counts every event of the window in one forward walk.
#include "internal/collectors/logs/access_log.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/logs/access_filter.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/range_read.hpp"
#include "internal/collectors/logs/record_time.hpp"
#include "internal/collectors/logs/traffic.hpp"
#include "internal/collectors/logs/window_page.hpp"

namespace gatewarden::logs {

namespace {

// The events of objects (newest first already), sharing one GeoIP cache;
// distinct addresses are looked up ahead, side by side.
std::vector<NginxAccessEvent> toEvents(const util::Context& ctx, std::vector<json::Value>&& objects,
                                       geoip::GeoCache& cache, const config::GeoIPConfig& geo) {
  std::vector<std::string> addrs;
  addrs.reserve(objects.size());
  for (const auto& o : objects) addrs.push_back(accessClientAddr(o.as_object()));
  geoip::prefetchGeo(ctx, addrs, cache, geo);
  std::vector<NginxAccessEvent> events;
  events.reserve(objects.size());
  for (auto& o : objects) events.push_back(nginxEvent(ctx, std::move(o), cache, geo));
  return events;
}

// What a walk says about the window besides its events.
struct AccessWalk {
  FileStatus file;
  std::optional<int64_t> unmatchedLines;  // text formats
  bool readFailed = false;                // what was handed on is not the window's
  std::optional<RangeCoverage> coverage;  // a ranged walk
};

// The record times a ranged read of the access log seeks by.
RecordTimeFn accessTimeOf(const AccessFormat& fmt) {
  return fmt.json ? accessJSONTime() : accessLineTime(fmt.matcher);
}

// Adds every access event of the window, oldest first, to acc; stops early
// when ctx ends. The window is walked in bounded chunks, so no more than a
// chunk and the line being read is held; a log that is not read (disabled,
// missing, unreadable, unusable format) hands on nothing and says why in
// file.
AccessWalk walkAccessWindow(const util::Context& ctx, const config::LogAnalyticsConfig& cfg,
                            const std::optional<LogRange>& range, TrafficAccumulator& acc) {
  AccessWalk w;
  const AccessFormat fmt = accessFormatOf(ctx, cfg);
  if (!fmt.json && !fmt.matcher) {
    w.file = unusableAccessFormat(cfg, fmt);
    return w;
  }
  std::optional<RangeRead> rr;
  std::optional<LogWindow> window;
  if (range) {
    rr.emplace(*range, cfg, accessTimeOf(fmt), w.file, kAccessErrorSource);
    window = std::move(rr->window());
  } else {
    GuardedWindow g = guardedWindow(cfg, kAccessWindowFloor, kAccessErrorSource);
    w.file = std::move(g.file);
    window = std::move(g.window);
  }
  auto coverage = [&] {
    if (rr) w.coverage = rr->coverage(ctx);
  };
  if (!window) {
    coverage();
    return w;
  }
  TrafficEvent event;  // reused: its strings keep their room
  std::size_t unmatched = 0;
  auto inRange = [&] {
    if (rr && event.timed) rr->count(event.epoch);
  };
  WindowScan s;
  if (fmt.json) {
    s = forEachWindowRecord(*window, RecordFormat::JSONObjects, ctx, [&](WindowRecord& r) {
      if (!r.object->is_object()) return true;
      trafficEventFrom(r.object->as_object(), event);
      inRange();
      acc.add(event);
      return true;
    });
  } else {
    const AccessLineMatcher& m = *fmt.matcher;
    AccessLine fields;
    // Each line is matched and handed on as it is met, straight from its
    // fields (no object is built). Unmatched lines are counted here too, so
    // a cut walk still says how many it met.
    s = forEachWindowRecord(*window, RecordFormat::TextLines, ctx, [&](WindowRecord& r) {
      if (r.tooLong || !m.match(r.text, fields, &ctx)) {
        ++unmatched;
        return true;
      }
      trafficEventFromLine(fields, event);
      inRange();
      acc.add(event);
      return true;
    });
  }
  w.readFailed = noteReadError(s, w.file, kAccessErrorSource);
  if (!fmt.json && !w.readFailed) w.unmatchedLines = static_cast<int64_t>(unmatched);
  coverage();
  return w;
}

// The countries of the counted clients (each client's events and bytes go
// to its country), when GeoIP answers; nullopt when it does not.
std::optional<TrafficTop> countriesOf(const util::Context& ctx, const TrafficTable& clients,
                                      geoip::GeoCache& cache, const config::GeoIPConfig& geo, int64_t top) {
  if (clients.entries().empty() || ctx.Done() || !geoip::New(geo).Collect().active) return std::nullopt;
  std::vector<std::string> addrs;
  addrs.reserve(clients.entries().size());
  for (const auto& [addr, e] : clients.entries()) addrs.push_back(addr);
  geoip::prefetchGeo(ctx, addrs, cache, geo);
  TrafficTable countries;
  for (const auto& [addr, e] : clients.entries()) {
    const geoip::GeoLite g = geoip::lookup(ctx, addr, cache, geo);
    countries.addCount(g.CountryCode, e.count, e.bytes);
  }
  TrafficTop t = countries.top(top);
  // Built from the client list: as exact as that list is.
  t.exact = clients.exact();
  t.maxError = clients.maxError();
  return t;
}

}  // namespace

// The access log's format: the compiled setting, or with "auto" what nginx
// -T says (only for a log that is read).
AccessFormat accessFormatOf(const util::Context& ctx, const config::LogAnalyticsConfig& cfg) {
  if (!isAutoFormat(cfg.Format)) return cachedAccessFormat(cfg.Format);
  if (!cfg.Enabled) return AccessFormat{};
  return autoAccessFormat(ctx, cfg.Path);
}

// The status of a log whose format setting is unusable: the setting's error
// is an error item of the file, and the log is not read.
FileStatus unusableAccessFormat(const config::LogAnalyticsConfig& cfg, const AccessFormat& f) {
  FileStatus file = fileStatus(cfg);
  if (cfg.Enabled) file.errors.push_back(model::ErrorItem{kAccessErrorSource, "logs.accessLogAnalytics.format: " + *f.err});
  return file;
}

PageRead<NginxAccessEvent> AccessLog::readPage(const util::Context& ctx, int64_t n, int64_t offset,
                                                    const AccessFilter* filter) const {
  PageRead<NginxAccessEvent> r;
  const AccessFormat fmt = accessFormatOf(ctx, cfg_);
  if (!fmt.json && !fmt.matcher) {
    r.file = unusableAccessFormat(cfg_, fmt);
    r.page = unreadPage(n, offset);
    return r;
  }
  // A ranged read: the range's files, and the range as the time condition.
  std::optional<RangeRead> rr;
  AccessFilter ranged;
  std::optional<LogWindow> window;
  if (range_) {
    rr.emplace(*range_, cfg_, accessTimeOf(fmt), r.file, kAccessErrorSource);
    window = std::move(rr->window());
    if (filter) ranged = *filter;
    ranged.traffic.from = range_->from;
    ranged.traffic.to = range_->to;
    filter = &ranged;
  } else {
    window = pageWindow(cfg_, kAccessWindowFloor, kAccessErrorSource, n, offset, r);
  }
  auto coverage = [&] {
    if (rr) r.coverage = rr->coverage(ctx);
  };
  if (!window) {
    if (rr) r.page = unreadPage(n, offset);
    coverage();
    return r;
  }
  // Every record of the window counts; only the page's are kept and become
  // events (and cost GeoIP lookups), so a page never holds the window.
  std::vector<json::Value> objects;
  std::optional<AccessRecordFilter> keep;
  if (filter) keep.emplace(*filter);
  // An event of the range met: the range's counts (the first walk only).
  auto met = [&] {
    const TrafficEvent& e = keep->event();
    if (rr && e.timed) rr->count(e.epoch);
  };
  std::function<void()> firstWalkDone;
  if (rr) firstWalkDone = [&] { rr->stopCounting(); };
  if (!fmt.json) {
    const AccessLineMatcher& m = *fmt.matcher;
    AccessLine scratch;
    // With a filter the lines it leaves out are not unmatched ones: those
    // are counted as the one walk meets them (a deep page walks twice and
    // does not say).
    const bool oneWalk = static_cast<uint64_t>(n) + static_cast<uint64_t>(offset) <= kMaxHeldPageItems;
    std::size_t unmatched = 0;
    WindowPage<std::string> p = newestWindowPage<std::string>(
        *window, RecordFormat::TextLines, ctx, n, offset, kAccessPageNote, [&](WindowRecord& rec, std::string* out) {
          if (rec.tooLong || !m.match(rec.text, scratch, &ctx)) {
            ++unmatched;
            return false;
          }
          if (keep) {
            const bool taken = keep->line(scratch);
            met();
            if (!taken) return false;
          }
          if (out) out->assign(rec.text);
          return true;
        },
        firstWalkDone);
    if (noteReadError(p.scan, r.file, kAccessErrorSource)) {
      r.page = unreadPage(n, offset);
      coverage();
      return r;
    }
    if (!keep) r.unmatchedLines = static_cast<int64_t>(p.records - static_cast<std::size_t>(p.page.totalAvailableInWindow));
    else if (oneWalk) r.unmatchedLines = static_cast<int64_t>(unmatched);
    r.page = p.page;
    for (const std::string& line : p.items) {
      json::Value v;
      m.decode(line, v, &ctx);
      objects.push_back(std::move(v));
    }
  } else {
    WindowPage<json::Value> p = newestWindowPage<json::Value>(
        *window, RecordFormat::JSONObjects, ctx, n, offset, kAccessPageNote, [&](WindowRecord& rec, json::Value* out) {
          if (keep) {
            const bool taken = keep->object(*rec.object);
            met();
            if (!taken) return false;
          }
          if (out) *out = std::move(*rec.object);
          return true;
        },
        firstWalkDone);
    if (noteReadError(p.scan, r.file, kAccessErrorSource)) {
      r.page = unreadPage(n, offset);
      coverage();
      return r;
    }
    r.page = p.page;
    objects = std::move(p.items);
  }
  window.reset();
  geoip::GeoCache local;
  r.events = toEvents(ctx, std::move(objects), geoCache(local), geo_);
  noteCut(ctx, r.file, kAccessErrorSource);
  coverage();
  return r;
}

EventsRead<NginxAccessEvent> AccessLog::readNewest(const util::Context& ctx, int64_t limit) const {
  const int64_t n = pageSize(limit, cfg_.RecentLimit);
  EventsRead<NginxAccessEvent> r;
  if (range_) {
    // The newest events of a range: its files walked forward.
    PageRead<NginxAccessEvent> p = readPage(ctx, n, 0);
    if (p.events) r.events = std::move(*p.events);
    r.file = std::move(p.file);
    r.unmatchedLines = p.unmatchedLines;
    r.coverage = std::move(p.coverage);
    return r;
  }
  const AccessFormat fmt = accessFormatOf(ctx, cfg_);
  if (!fmt.json) {
    if (!fmt.matcher) {
      r.file = unusableAccessFormat(cfg_, fmt);
      return r;
    }
    const AccessLineMatcher& m = *fmt.matcher;
    GuardedLines g = guardedReadNewestLines(
        ctx, cfg_, kAccessWindowFloor, kAccessErrorSource, static_cast<std::size_t>(n),
        [&](std::string_view line, json::Value& out) { return m.decode(line, out, &ctx); });
    r.file = std::move(g.file);
    if (!g.lines) return r;
    r.unmatchedLines = static_cast<int64_t>(g.lines->unmatched);
    std::reverse(g.lines->objects.begin(), g.lines->objects.end());
    geoip::GeoCache local;
    r.events = toEvents(ctx, std::move(g.lines->objects), geoCache(local), geo_);
    noteCut(ctx, r.file, kAccessErrorSource);
    return r;
  }
  // The newest page only: the window is read from its end until the page is
  // full, which gives the same events as paging all of its objects.
  GuardedRead g =
      guardedReadNewest(ctx, cfg_, kAccessWindowFloor, kAccessErrorSource, static_cast<std::size_t>(n));
  r.file = std::move(g.file);
  if (!g.objects) return r;
  std::reverse(g.objects->begin(), g.objects->end());
  geoip::GeoCache local;
  r.events = toEvents(ctx, std::move(*g.objects), geoCache(local), geo_);
  noteCut(ctx, r.file, kAccessErrorSource);
  return r;
}

NginxAccessPage AccessLog::page(const util::Context& ctx, int64_t limit, int64_t offset,
                                     const AccessFilter* filter) const {
  const int64_t n = pageSize(limit, cfg_.RecentLimit);
  PageRead<NginxAccessEvent> r = readPage(ctx, n, pageOffset(offset), filter);
  NginxAccessPage p;
  p.file = std::move(r.file);
  p.page = r.page;
  p.count = r.events ? static_cast<int64_t>(r.events->size()) : 0;
  p.events = std::move(r.events);
  p.unmatchedLines = r.unmatchedLines;
  if (range_) p.range = echoRange(*range_);
  p.coverage = std::move(r.coverage);
  return p;
}

NginxAccessSummary AccessLog::summary(const util::Context& ctx, bool recent, int64_t limit) const {
  const config::LogAnalyticsConfig& cfg = cfg_;
  if (limit < 1) limit = cfg.RecentLimit >= 1 ? cfg.RecentLimit : kSummaryFallbackLimit;
  EventsRead<NginxAccessEvent> r = readNewest(ctx, limit);

  NginxAccessSummary s;
  s.file = std::move(r.file);
  s.unmatchedLines = r.unmatchedLines;
  Counts ips, agents;
  for (const NginxAccessEvent& e : r.events) {
    ++s.eventsAnalyzed;
    ++s.statusClasses[statusClass(e.status)];
    if (!e.method.empty()) ++s.methods[e.method];
    if (!e.upstreamCacheStatus.empty() && e.upstreamCacheStatus != "-") ++s.cacheStatuses[e.upstreamCacheStatus];
    if (!e.geo.CountryCode.empty()) ++s.countries[e.geo.CountryCode];
    if (e.geo.ASN != 0) ++s.asn[std::to_string(e.geo.ASN) + " " + e.geo.Organization];
    if (!e.remoteAddr.empty()) ++ips[e.remoteAddr];
    if (!e.userAgent.empty() && e.userAgent != "-") ++agents[e.userAgent];
    if (cfg.SlowRequestSeconds > 0 && e.requestTime >= cfg.SlowRequestSeconds) ++s.slowRequests;
    if (!e.upstreamStatus.empty() && e.upstreamStatus[0] == '5') ++s.upstreamErrors;
  }
  s.topIps = topN(ips, kNginxTopN);
  s.topUserAgents = topN(agents, kNginxTopN);
  if (recent) s.recent = std::move(r.events);
  if (range_) s.range = echoRange(*range_);
  s.coverage = std::move(r.coverage);
  return s;
}

NginxTraffic AccessLog::traffic(const util::Context& ctx, const TrafficQuery& asked) const {
  TrafficQuery query = asked;
  if (range_) {
    // The range is the time condition: events of its slack are read, not
    // counted.
    query.filter.from = range_->from;
    query.filter.to = range_->to;
  }
  TrafficAccumulator acc(query.filter);
  AccessWalk w = walkAccessWindow(ctx, cfg_, range_, acc);
  // A read that failed midway counts nothing: the error item says why.
  NginxTraffic d = w.readFailed ? TrafficAccumulator(query.filter).document(query.top) : acc.document(query.top);
  if (range_) {
    // Rates of a range are per second of the range, zero when nothing
    // happened: a quiet last five minutes reads 0 req/s.
    const double seconds = range_->seconds();
    d.totals.requestsPerSecond = seconds > 0 ? static_cast<double>(d.totals.requests) / seconds : 0;
    d.totals.bytesPerSecond = seconds > 0 ? static_cast<double>(d.totals.bytes) / seconds : 0;
    d.range = echoRange(*range_);
    d.coverage = std::move(w.coverage);
  }
  d.file = std::move(w.file);
  d.unmatchedLines = w.unmatchedLines;
  d.query = query.echo;
  if (!w.readFailed) {
    geoip::GeoCache local;
    d.countries = countriesOf(ctx, acc.clients(), geoCache(local), geo_, query.top);
  }
  noteCut(ctx, d.file, kAccessErrorSource);
  return d;
}

}  // namespace gatewarden::logs
