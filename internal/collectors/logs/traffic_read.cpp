// The traffic document read from the access window: one walk over every
// event of the window, in any access format, into the accumulator.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/traffic.hpp"

namespace gatewarden::logs {

namespace {

// What a walk says about the window besides its events.
struct AccessWalk {
  FileStatus file;
  std::optional<int64_t> unmatchedLines;  // text formats
  bool readFailed = false;                // what was handed on is not the window's
};

// Hands every access event of the window, oldest first, to fn; stops early
// when ctx ends. The window is walked in bounded chunks, so no more than a
// chunk and the line being read is held; a log that is not read (disabled,
// missing, unreadable, unusable format) hands on nothing and says why in
// file.
AccessWalk walkAccessWindow(const util::Context& ctx, const config::LogAnalyticsConfig& cfg,
                            const std::function<void(const TrafficEvent&)>& fn) {
  AccessWalk w;
  const AccessFormat fmt = accessFormatOf(ctx, cfg);
  if (!fmt.json && !fmt.matcher) {
    w.file = unusableAccessFormat(cfg, fmt);
    return w;
  }
  GuardedWindow g = guardedWindow(cfg, kAccessWindowFloor, kAccessErrorSource);
  w.file = std::move(g.file);
  if (!g.window) return w;
  TrafficEvent event;  // reused: its strings keep their room
  std::size_t unmatched = 0;
  WindowScan s;
  if (fmt.json) {
    s = forEachWindowRecord(*g.window, RecordFormat::JSONObjects, ctx, [&](WindowRecord& r) {
      if (!r.object->is_object()) return true;
      trafficEventFrom(r.object->as_object(), event);
      fn(event);
      return true;
    });
  } else {
    const AccessLineMatcher& m = *fmt.matcher;
    AccessLine fields;
    // Each line is matched and handed on as it is met, straight from its
    // fields (no object is built). Unmatched lines are counted here too, so
    // a cut walk still says how many it met.
    s = forEachWindowRecord(*g.window, RecordFormat::TextLines, ctx, [&](WindowRecord& r) {
      if (r.tooLong || !m.match(r.text, fields)) {
        ++unmatched;
        return true;
      }
      trafficEventFromLine(fields, event);
      fn(event);
      return true;
    });
  }
  w.readFailed = noteReadError(s, w.file, kAccessErrorSource);
  if (!fmt.json && !w.readFailed) w.unmatchedLines = static_cast<int64_t>(unmatched);
  return w;
}

// The countries of the counted clients (each client's events and bytes go
// to its country), when GeoIP answers; nullopt when it does not.
std::optional<TrafficTop> countriesOf(const util::Context& ctx, const TrafficTable& clients,
                                      const config::GeoIPConfig& geo, int64_t top) {
  if (clients.entries().empty() || ctx.Done() || !geoip::New(geo).Collect().active) return std::nullopt;
  std::vector<std::string> addrs;
  addrs.reserve(clients.entries().size());
  for (const auto& [addr, e] : clients.entries()) addrs.push_back(addr);
  geoip::GeoCache cache;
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

NginxTraffic readNginxTraffic(const util::Context& ctx, const config::LogAnalyticsConfig& cfg,
                              const config::GeoIPConfig& geo, const TrafficQuery& query) {
  TrafficAccumulator acc(query.filter);
  AccessWalk w = walkAccessWindow(ctx, cfg, [&](const TrafficEvent& e) { acc.add(e); });
  // A read that failed midway counts nothing: the error item says why.
  NginxTraffic d = w.readFailed ? TrafficAccumulator(query.filter).document(query.top) : acc.document(query.top);
  d.file = std::move(w.file);
  d.unmatchedLines = w.unmatchedLines;
  d.query = query.echo;
  if (!w.readFailed) d.countries = countriesOf(ctx, acc.clients(), geo, query.top);
  noteCut(ctx, d.file, kAccessErrorSource);
  return d;
}

}  // namespace gatewarden::logs
