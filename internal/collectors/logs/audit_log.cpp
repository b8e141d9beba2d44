// The audit log reader (AuditLog): its documents and the filtered reads
// under them. Only what a page needs is ever held decoded:
//  - without a filter, the window's objects are counted by their text spans
//    and only the page's own are decoded again and converted; the newest
//    events (summaries, timeline) are read from the file's end backwards
//    until there are enough;
//  - with a filter, every object is converted and matched in one streaming
//    pass that keeps the newest offset+n matches; for a page deep in the
//    window only their positions are kept, and a second pass decodes the
//    page's objects again.
// The window is read in the log's format: JSON objects, or the transactions
// of ModSecurity's native log turned into the same objects. Every event is
// redacted as it is built (audit_redact), before a filter or a count sees it.
// GeoIP data is looked up for the returned events only, unless a country or
// ASN condition needs it for every event; either way the distinct addresses
// are resolved together (concurrently) and the answers are those each
// event's own lookup would give.
#include "internal/collectors/logs/audit_log.hpp"

#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/audit_redact.hpp"
#include "internal/collectors/logs/range_read.hpp"
#include "internal/collectors/logs/record_time.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/collectors/logs/window_page.hpp"

namespace gatewarden::logs {

namespace {

// Up to this many matching events are held converted while the window is
// walked; a page deeper than that keeps only positions and decodes its
// objects again (a second pass, but memory bounded by the page).
constexpr std::size_t kMaxHeldEvents = 400;

std::size_t keepCount(int64_t n, int64_t offset) {
  const auto max = std::numeric_limits<std::size_t>::max();
  const auto a = static_cast<std::size_t>(n), b = static_cast<std::size_t>(offset);
  return b > max - a ? max : a + b;
}

// Looks up the GeoIP data of events, the distinct addresses together.
void enrich(const util::Context& ctx, std::vector<WAFAuditEvent>& events, geoip::GeoCache& cache,
            const config::GeoIPConfig& geo) {
  std::vector<std::string> addrs;
  addrs.reserve(events.size());
  for (const WAFAuditEvent& ev : events) addrs.push_back(ev.clientIP);
  geoip::prefetchGeo(ctx, addrs, cache, geo);
  for (WAFAuditEvent& ev : events) ev.geo = geoip::lookup(ctx, ev.clientIP, cache, geo);
}

// Calls fn on each object of the window with its position (0 for the
// first), until the request's context ends.
WindowScan walk(const util::Context& ctx, LogWindow& w, bool native,
                const std::function<void(std::size_t, json::Value&&)>& fn) {
  std::size_t i = 0;
  return forEachWindowRecord(w, native ? RecordFormat::NativeTransactions : RecordFormat::JSONObjects, ctx,
                             [&](WindowRecord& r) {
                               if (native) fn(i++, nativeTransactionObject(r.text));
                               else fn(i++, std::move(*r.object));
                               return true;
                             });
}

// The record times a ranged read of the audit log seeks by: with "auto",
// a native transaction's or else a JSON object's.
RecordTimeFn auditTimeOf(AuditFormat format) {
  if (format == AuditFormat::Native) return auditNativeTime();
  if (format == AuditFormat::JSON) return auditJSONTime();
  return [native = auditNativeTime(), json = auditJSONTime()](std::string_view text) {
    std::optional<double> t = native(text);
    return t ? t : json(text);
  };
}

// Whether the audit window is read as the native log: so set, or set to
// auto and the window holds a boundary line.
bool readsNative(AuditFormat format, LogWindow& w, util::Error& err) {
  return format == AuditFormat::Native || (format == AuditFormat::Auto && windowHasNativeBoundary(w, err));
}

// The audit log's format setting; a setting that names no format adds an
// error item to file (the log is then not read).
AuditFormat checkedFormat(const config::LogAnalyticsConfig& cfg, FileStatus& file) {
  const AuditFormat f = auditFormat(cfg.Format);
  if (f == AuditFormat::Unknown) {
    file.errors.push_back(model::ErrorItem{
        kAuditErrorSource, "unknown audit log format \"" + cfg.Format + "\" (expected json, native or auto)"});
  }
  return f;
}

}  // namespace

AuditFormat auditFormat(std::string_view setting) {
  const std::string v = util::ToLowerASCII(util::TrimSpace(setting));
  if (v.empty() || v == "json") return AuditFormat::JSON;
  if (v == "native") return AuditFormat::Native;
  if (v == "auto") return AuditFormat::Auto;
  return AuditFormat::Unknown;
}

EventPage selectNewestEventPage(std::vector<WAFAuditEvent> tail, std::size_t total, int64_t n, int64_t offset) {
  EventPage out;
  out.page = newestPage(total, n, offset, kAuditPageNote);
  if (out.page.returned > 0) out.events = takeNewest(std::move(tail), out.page);
  return out;
}

EventPage selectNewestEventPage(std::vector<WAFAuditEvent> events, int64_t n, int64_t offset) {
  const std::size_t total = events.size();
  return selectNewestEventPage(std::move(events), total, n, offset);
}

PageRead<WAFAuditEvent> AuditLog::readPage(const util::Context& ctx, int64_t n, int64_t offset,
                                           const EventFilter& filter) const {
  std::optional<RangeRead> rr;
  PageRead<WAFAuditEvent> out = readPageOf(ctx, n, offset, filter, rr);
  if (rr) out.coverage = rr->coverage(ctx);
  return out;
}

PageRead<WAFAuditEvent> AuditLog::readPageOf(const util::Context& ctx, int64_t n, int64_t offset,
                                             const EventFilter& filter, std::optional<RangeRead>& rr) const {
  const config::LogAnalyticsConfig& cfg = cfg_;
  PageRead<WAFAuditEvent> out;
  FileStatus unread;
  const AuditFormat format = checkedFormat(cfg, unread);
  if (format == AuditFormat::Unknown) {
    out.file = fileStatus(cfg);
    out.file.errors = std::move(unread.errors);
    out.page = unreadPage(n, offset);
    return out;
  }
  std::optional<LogWindow> opened;
  if (range_) {
    rr.emplace(*range_, cfg, auditTimeOf(format), out.file, kAuditErrorSource);
    opened = std::move(rr->window());
    if (!opened) out.page = unreadPage(n, offset);
  } else {
    opened = pageWindow(cfg, kAuditWindowFloor, kAuditErrorSource, n, offset, out);
  }
  if (!opened) return out;
  LogWindow& window = *opened;
  // A failed read of the window: its error item, and nothing read.
  auto failed = [&](const WindowScan& scan) {
    if (!noteReadError(scan, out.file, kAuditErrorSource)) return false;
    out.page = unreadPage(n, offset);
    return true;
  };
  geoip::GeoCache local;
  geoip::GeoCache& cache = geoCache(local);
  const Redaction redact(cfg_);
  WindowScan probe;
  const bool native = readsNative(auditFormat(cfg.Format), window, probe.err);
  if (failed(probe)) return out;

  if (filter.empty() && !rr) {
    // Every object counts; only the page's texts are kept, and only they
    // are decoded (again) and converted.
    WindowPage<std::string> p = newestWindowPage<std::string>(
        window, native ? RecordFormat::NativeTransactions : RecordFormat::JSONObjects, ctx, n, offset,
        kAuditPageNote, [](WindowRecord& r, std::string* text) {
          if (text) text->assign(r.text);
          return true;
        });
    if (failed(p.scan)) return out;
    if (native) out.skippedTransactions = static_cast<int64_t>(p.scan.skipped);
    auto decode = [&](std::string_view span) { return native ? nativeTransactionObject(span) : parseSpan(span); };
    out.page = p.page;
    if (p.page.returned == 0) return out;
    std::vector<WAFAuditEvent> events;
    events.reserve(p.items.size());
    for (const std::string& span : p.items) events.push_back(servedEvent(decode(span), redact));
    opened.reset();
    enrich(ctx, events, cache, geo_);
    out.events = std::move(events);
    return out;
  }

  const bool geoFilter = filter.needsGeo();
  if (geoFilter) {
    // A country or ASN condition needs every event's GeoIP data: a first
    // pass collects the window's distinct client addresses so they can be
    // resolved together before the events are matched.
    std::vector<std::string> addrs;
    std::unordered_set<std::string> seen;
    if (failed(walk(ctx, window, native, [&](std::size_t, json::Value&& obj) {
          std::string ip = wafClientIP(obj);
          if (seen.insert(ip).second) addrs.push_back(std::move(ip));
        }))) {
      return out;
    }
    geoip::prefetchGeo(ctx, addrs, cache, geo_);
  }
  // Events are matched as they are served: a free-text condition finds no
  // redacted secret.
  auto matching = [&](const json::Value& obj, WAFAuditEvent& ev) {
    ev = wafEventFields(obj);
    redact.fields(ev);
    if (geoFilter) ev.geo = geoip::lookup(ctx, ev.clientIP, cache, geo_);
    return matchWAFEvent(ev, filter);
  };

  // The conditions the decoded object decides are checked on it first; only
  // an object that passes them and leaves a free-text or GeoIP condition
  // open is built into its event to be matched.
  const ObjectPrefilter pre(filter);
  auto matches = [&](const json::Value& obj) {
    if (rr) {
      // A ranged read: the range is the first condition, and its events
      // are counted whatever the others say.
      const std::optional<double> t = auditObjectTime(obj);
      if (!t || !rr->contains(*t)) return false;
      rr->count(*t);
    }
    if (!pre.passes(obj)) return false;
    if (pre.decidesAll()) return true;
    // A country or ASN condition is decided from the client's address (its
    // answer is at hand) before the event is built.
    if (geoFilter && !matchesGeo(geoip::lookup(ctx, wafClientIP(obj), cache, geo_), filter)) return false;
    WAFAuditEvent ev;
    return matching(obj, ev);
  };

  // The newest offset+n matches: as objects when few (built into events
  // once the walk is over), else as positions.
  const std::size_t keep = keepCount(n, offset);
  const bool holdEvents = keep <= kMaxHeldEvents;
  std::deque<json::Value> held;
  std::deque<std::size_t> positions;
  std::size_t total = 0;
  const WindowScan scan = walk(ctx, window, native, [&](std::size_t at, json::Value&& obj) {
    if (!matches(obj)) return;
    ++total;
    if (holdEvents) {
      held.push_back(std::move(obj));
      if (held.size() > keep) held.pop_front();
    } else {
      positions.push_back(at);
      if (positions.size() > keep) positions.pop_front();
    }
  });
  if (failed(scan)) return out;
  if (rr) rr->stopCounting();

  if (native) out.skippedTransactions = static_cast<int64_t>(scan.skipped);
  EventPage page;
  if (holdEvents) {
    std::vector<WAFAuditEvent> tail(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      matching(held[i], tail[i]);
      attachRaw(tail[i], std::move(held[i]), redact);
    }
    held.clear();
    page = selectNewestEventPage(std::move(tail), total, n, offset);
  } else {
    page.page = newestPage(total, n, offset, kAuditPageNote);
  }
  out.page = page.page;
  if (!holdEvents && page.page.returned > 0) {
    // Decode the page's objects again: positions newest first.
    std::vector<std::size_t> want;
    for (int64_t i = 0; i < page.page.returned; ++i) {
      want.push_back(positions[positions.size() - 1 - static_cast<std::size_t>(offset + i)]);
    }
    std::vector<WAFAuditEvent> events(want.size());
    std::size_t next = want.size();  // want is descending: fill from its end
    const WindowScan again = walk(ctx, window, native, [&](std::size_t at, json::Value&& obj) {
      if (next == 0 || at != want[next - 1]) return;
      WAFAuditEvent& ev = events[--next];
      matching(obj, ev);
      attachRaw(ev, std::move(obj), redact);
    });
    if (failed(again)) return out;
    if (next == 0) page.events = std::move(events);
  }
  opened.reset();
  if (!page.events) return out;
  if (!geoFilter) enrich(ctx, *page.events, cache, geo_);
  out.events = std::move(page.events);
  return out;
}

EventsRead<WAFAuditEvent> AuditLog::readNewest(const util::Context& ctx, int64_t limit,
                                             const EventFilter& filter) const {
  const int64_t n = pageSize(limit, cfg_.RecentLimit);
  EventsRead<WAFAuditEvent> out;
  const config::LogAnalyticsConfig& cfg = cfg_;
  const AuditFormat format = auditFormat(cfg.Format);
  if (filter.empty() && !range_ && format != AuditFormat::Auto && format != AuditFormat::Unknown) {
    GuardedRead g =
        format == AuditFormat::Native
            ? guardedReadNewestNative(ctx, cfg, kAuditWindowFloor, kAuditErrorSource, static_cast<std::size_t>(n))
            : guardedReadNewest(ctx, cfg, kAuditWindowFloor, kAuditErrorSource, static_cast<std::size_t>(n));
    out.file = std::move(g.file);
    if (!g.objects) return out;
    if (format == AuditFormat::Native) out.skippedTransactions = static_cast<int64_t>(g.skippedTransactions);
    std::vector<json::Value>& objects = *g.objects;
    const Redaction redact(cfg_);
    out.events.reserve(objects.size());
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      out.events.push_back(servedEvent(std::move(*it), redact));
    }
    geoip::GeoCache local;
    geoip::GeoCache& cache = geoCache(local);
    enrich(ctx, out.events, cache, geo_);
    noteCut(ctx, out.file, kAuditErrorSource);
    return out;
  }
  PageRead<WAFAuditEvent> r = readPage(ctx, n, 0, filter);
  if (r.events) out.events = std::move(*r.events);
  out.file = std::move(r.file);
  out.skippedTransactions = r.skippedTransactions;
  out.coverage = std::move(r.coverage);
  noteCut(ctx, out.file, kAuditErrorSource);
  return out;
}

logs::WAFAuditPage AuditLog::page(const util::Context& ctx, int64_t limit, int64_t offset,
                                  const EventFilter& filter) const {
  const int64_t n = pageSize(limit, cfg_.RecentLimit);
  PageRead<WAFAuditEvent> r = readPage(ctx, n, pageOffset(offset), filter);
  logs::WAFAuditPage p;
  p.file = std::move(r.file);
  noteCut(ctx, p.file, kAuditErrorSource);
  p.page = r.page;
  p.skippedTransactions = r.skippedTransactions;
  if (range_) p.range = echoRange(*range_);
  p.coverage = std::move(r.coverage);
  if (r.events && !r.events->empty()) {
    p.count = static_cast<int64_t>(r.events->size());
    p.events = std::move(r.events);
  }
  return p;
}

IncidentPage AuditLog::incidentPage(const util::Context& ctx, int64_t limit, int64_t offset,
                                    const EventFilter& filter) const {
  logs::WAFAuditPage audit = page(ctx, limit, offset, filter);
  IncidentPage p;
  p.file = std::move(audit.file);
  p.page = audit.page;
  p.skippedTransactions = audit.skippedTransactions;
  p.range = std::move(audit.range);
  p.coverage = std::move(audit.coverage);
  if (audit.events) {
    p.cards.reserve(audit.events->size());
    for (WAFAuditEvent& ev : *audit.events) p.cards.push_back(incidentCard(std::move(ev)));
  }
  p.count = static_cast<int64_t>(p.cards.size());
  return p;
}

logs::WAFAuditSummary AuditLog::summary(const util::Context& ctx, bool recent, int64_t limit,
                                        const EventFilter& filter) const {
  if (limit < 1) limit = cfg_.RecentLimit >= 1 ? cfg_.RecentLimit : kSummaryFallbackLimit;
  EventsRead<WAFAuditEvent> r = readNewest(ctx, limit, filter);
  logs::WAFAuditSummary s = summarizeWAF(std::move(r.events), recent);
  s.file = std::move(r.file);
  s.filters = filter;
  s.skippedTransactions = r.skippedTransactions;
  if (range_) s.range = echoRange(*range_);
  s.coverage = std::move(r.coverage);
  return s;
}

logs::WAFTimeline AuditLog::timeline(const util::Context& ctx, int64_t limit, const std::string& bucket,
                                     const EventFilter& filter) const {
  EventsRead<WAFAuditEvent> r = readNewest(ctx, limit, filter);
  logs::WAFTimeline tl = bucketEvents(r.events, bucket.empty() ? kDefaultBucket : bucket);
  tl.file = std::move(r.file);
  tl.limit = limit;
  if (range_) tl.range = echoRange(*range_);
  tl.coverage = std::move(r.coverage);
  return tl;
}

}  // namespace gatewarden::logs
