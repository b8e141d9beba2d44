// The filtered audit reader. Every object of the window is read, in one
// streaming pass over the window's text, and only what a page can still
// need is kept: the newest offset+n matching events. Without a filter an
// object is kept as it was decoded and turned into an event only if it ends
// on the page; with one, each object becomes an event to be matched. The
// newest events without a filter (summaries, timeline) need no count of the
// window: only the newest lines are parsed. GeoIP data is looked up for the
// returned events only, unless a country or ASN condition needs it for
// every event; either way the distinct addresses are resolved together
// (concurrently) and the answers are those each event's own lookup would
// give.
#include "internal/collectors/logs/audit_read.hpp"

#include <deque>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/collectors/logs/collector.hpp"
#include "internal/collectors/logs/fields.hpp"
#include "internal/collectors/logs/tail.hpp"

namespace gatewarden::logs {

namespace {

// How often (in objects) a long pass looks at the request's context: a
// client that has gone away stops the work.
constexpr std::size_t kCancelCheckEvery = 256;

// A matching object awaiting the page: an event already (with raw), or,
// without a filter, the object as decoded, held in ev.Raw.
struct Kept {
  WAFAuditEvent ev;
  bool converted = false;
};

std::size_t keepCount(int64_t n, int64_t offset) {
  const auto max = std::numeric_limits<std::size_t>::max();
  const auto a = static_cast<std::size_t>(n), b = static_cast<std::size_t>(offset);
  return b > max - a ? max : a + b;
}

// The distinct addresses of events, in order of first appearance.
std::vector<std::string> distinctClients(const std::vector<WAFAuditEvent>& events) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const WAFAuditEvent& ev : events) {
    if (seen.insert(ev.ClientIP).second) out.push_back(ev.ClientIP);
  }
  return out;
}

// Looks up the GeoIP data of events, the distinct addresses together.
void enrich(const util::Context& ctx, std::vector<WAFAuditEvent>& events, GeoCache& cache,
            const config::GeoIPConfig& geo) {
  prefetchGeo(ctx, distinctClients(events), cache, geo);
  for (WAFAuditEvent& ev : events) ev.Geo = lookup(ctx, ev.ClientIP, cache, geo);
}

// The event of a decoded object held in ev.Raw.
void convertInPlace(WAFAuditEvent& ev) {
  json::Value raw = std::move(ev.Raw);
  ev = wafEventFields(raw);
  ev.Raw = std::move(raw);
}

}  // namespace

EventPage selectNewestEventPage(std::vector<WAFAuditEvent> tail, std::size_t total, int64_t n, int64_t offset) {
  EventPage out;
  out.page = newestPage(total, n, offset, kAuditPageNote);
  if (out.page.Returned > 0) out.events = takeNewest(std::move(tail), out.page);
  return out;
}

EventPage selectNewestEventPage(std::vector<WAFAuditEvent> events, int64_t n, int64_t offset) {
  const std::size_t total = events.size();
  return selectNewestEventPage(std::move(events), total, n, offset);
}

PageRead<WAFAuditEvent> Collector::readWAFPageFiltered(const util::Context& ctx, int64_t n, int64_t offset,
                                                       const EventFilter& filter) const {
  GuardedText g = guardedReadText(logs_.WAFAuditLogAnalytics, kAuditWindowFloor, kAuditErrorSource);
  PageRead<WAFAuditEvent> out;
  out.file = std::move(g.file);
  if (!g.text) {
    out.page = unreadPage(n, offset);
    return out;
  }

  GeoCache cache;
  const bool geoFilter = filter.needsGeo();
  if (geoFilter) {
    // A country or ASN condition needs every event's GeoIP data: a first
    // pass collects the window's distinct client addresses so they can be
    // resolved together before the events are matched.
    std::vector<std::string> addrs;
    std::unordered_set<std::string> seen;
    std::size_t seenObjects = 0;
    forEachObject(*g.text, [&](json::Value&& obj) {
      if (++seenObjects % kCancelCheckEvery == 0 && ctx.Done()) return;
      std::string ip = wafClientIP(obj);
      if (seen.insert(ip).second) addrs.push_back(std::move(ip));
    });
    prefetchGeo(ctx, addrs, cache, geo_);
  }

  const std::size_t keep = keepCount(n, offset);
  const bool all = filter.empty();
  std::deque<Kept> kept;
  std::size_t total = 0, objects = 0;
  bool stopped = false;
  forEachObject(*g.text, [&](json::Value&& obj) {
    if (stopped || (++objects % kCancelCheckEvery == 0 && (stopped = ctx.Done()))) return;
    Kept k;
    if (all) {
      k.ev.Raw = std::move(obj);
    } else {
      k.ev = wafEventFields(obj);
      if (geoFilter) k.ev.Geo = lookup(ctx, k.ev.ClientIP, cache, geo_);
      if (!matchWAFEvent(k.ev, filter)) return;
      k.ev.Raw = std::move(obj);
      k.converted = true;
    }
    ++total;
    kept.push_back(std::move(k));
    if (kept.size() > keep) kept.pop_front();
  });
  g.text.reset();  // the window's text is not needed any more

  std::vector<WAFAuditEvent> tail;
  tail.reserve(kept.size());
  for (Kept& k : kept) tail.push_back(std::move(k.ev));
  kept.clear();
  EventPage page = selectNewestEventPage(std::move(tail), total, n, offset);
  out.page = page.page;
  if (!page.events) return out;

  std::vector<WAFAuditEvent>& events = *page.events;
  if (all) {
    for (WAFAuditEvent& ev : events) convertInPlace(ev);
  }
  if (!geoFilter) enrich(ctx, events, cache, geo_);
  out.events = std::move(page.events);
  return out;
}

EventsRead<WAFAuditEvent> Collector::readWAFFiltered(const util::Context& ctx, int64_t limit,
                                                     const EventFilter& filter) const {
  const int64_t n = pageSize(limit, logs_.WAFAuditLogAnalytics.RecentLimit);
  EventsRead<WAFAuditEvent> out;
  if (filter.empty()) {
    GuardedText g = guardedReadText(logs_.WAFAuditLogAnalytics, kAuditWindowFloor, kAuditErrorSource);
    out.file = std::move(g.file);
    if (!g.text) return out;
    std::vector<json::Value> objects = newestObjects(*g.text, static_cast<std::size_t>(n));
    g.text.reset();
    out.events.resize(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {  // newest first
      WAFAuditEvent& ev = out.events[i];
      ev.Raw = std::move(objects[objects.size() - 1 - i]);
      convertInPlace(ev);
    }
    GeoCache cache;
    enrich(ctx, out.events, cache, geo_);
    return out;
  }
  PageRead<WAFAuditEvent> r = readWAFPageFiltered(ctx, n, 0, filter);
  if (r.events) out.events = std::move(*r.events);
  out.file = std::move(r.file);
  return out;
}

}  // namespace gatewarden::logs
