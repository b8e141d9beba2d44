#pragma once
// The access log reader: one class for the documents read from the access
// log's tail window (a page counted from the newest event, the summary of
// the newest events, the traffic of the whole window) and the two reads
// under them. Its methods live in access_log.cpp; the records and the event
// builder live in access.hpp, the formats in access_format.hpp.
#include <cstdint>
#include <utility>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/collectors/logs/traffic.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

struct AccessFilter;

// A plain value built per request from copies of the access log's and the
// GeoIP settings. Every call reads the window afresh; the context is the
// request's and reaches the format probe and the GeoIP lookups.
class AccessLog : LogReader {
 public:
  using LogReader::setRange;

  // geo: the request's GeoIP answers shared by the calls of one document
  // (must outlive the reader), or nullptr for a cache per call.
  AccessLog(config::LogAnalyticsConfig cfg, config::GeoIPConfig geoCfg, geoip::GeoCache* geo = nullptr)
      : LogReader(std::move(cfg), std::move(geoCfg), geo) {}

  // One page of access events counted from the newest (offset 0); with a
  // filter, of the events it takes (the counts are the filtered set's).
  NginxAccessPage page(const util::Context& ctx, int64_t limit, int64_t offset,
                       const AccessFilter* filter = nullptr) const;
  // Counters and top lists of the newest events; recent adds the events.
  NginxAccessSummary summary(const util::Context& ctx, bool recent, int64_t limit) const;
  // The traffic document of the whole window (any format) for query. The
  // walk stops when ctx ends (the document then says it was cut). GeoIP
  // countries are looked up for the counted clients when GeoIP answers.
  NginxTraffic traffic(const util::Context& ctx, const TrafficQuery& query) const;

  // n and offset already normalised. events is nullopt when the log was not
  // read, else the page's events (possibly none).
  PageRead<NginxAccessEvent> readPage(const util::Context& ctx, int64_t n, int64_t offset,
                                      const AccessFilter* filter = nullptr) const;
  // The newest page (offset 0) of the normalised size of limit.
  EventsRead<NginxAccessEvent> readNewest(const util::Context& ctx, int64_t limit) const;
};

}  // namespace gatewarden::logs
