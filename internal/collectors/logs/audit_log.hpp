#pragma once
// The audit log reader: one class for every document read from the audit
// log's tail window (event pages, incident cards, the summary, the timeline)
// and the two reads under them, a page of filtered events counted from the
// newest end and the newest filtered events. Its methods live in
// audit_log.cpp; what they count and how records are built live in
// audit_summary, timeline and audit_event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_page.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/range_read.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/collectors/logs/timeline.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

// The audit log's format setting: "" and "json" (any case) the JSON audit
// log, "native" the native one, "auto" native when the window holds a
// boundary line; anything else is Unknown (the log is then not read).
enum class AuditFormat { JSON, Native, Auto, Unknown };
AuditFormat auditFormat(std::string_view setting);

// One page of audit events, newest first, with its paging block (the audit
// note). An empty page has no list at all (written as null).
struct EventPage {
  std::optional<std::vector<WAFAuditEvent>> events;
  PageInfo page;
};

// The page of n events at offset o (both normalised) counted from the
// newest of events (oldest first).
EventPage selectNewestEventPage(std::vector<WAFAuditEvent> events, int64_t n, int64_t offset);

// The same page when only the newest events of a longer list are at hand:
// tail holds the last tail.size() of total events (oldest first), at least
// the last offset + n of them.
EventPage selectNewestEventPage(std::vector<WAFAuditEvent> tail, std::size_t total, int64_t n, int64_t offset);

// A plain value built per request from copies of the audit log's and the
// GeoIP settings. Every call reads the window afresh; the context is the
// request's and reaches only the GeoIP lookups.
class AuditLog : LogReader {
 public:
  using LogReader::setRange;

  // geo: the request's GeoIP answers shared by the calls of one document
  // (must outlive the reader), or nullptr for a cache per call.
  AuditLog(config::LogAnalyticsConfig cfg, config::GeoIPConfig geoCfg, geoip::GeoCache* geo = nullptr)
      : LogReader(std::move(cfg), std::move(geoCfg), geo) {}

  logs::WAFAuditPage page(const util::Context& ctx, int64_t limit, int64_t offset, const EventFilter& filter) const;
  IncidentPage incidentPage(const util::Context& ctx, int64_t limit, int64_t offset, const EventFilter& filter) const;
  logs::WAFAuditSummary summary(const util::Context& ctx, bool recent, int64_t limit, const EventFilter& filter) const;
  logs::WAFTimeline timeline(const util::Context& ctx, int64_t limit, const std::string& bucket,
                             const EventFilter& filter) const;

  // n and offset already normalised; events nullopt when the page is empty
  // for any reason.
  PageRead<WAFAuditEvent> readPage(const util::Context& ctx, int64_t n, int64_t offset,
                                   const EventFilter& filter) const;
  // The newest filtered events (offset 0, normalised size of limit).
  EventsRead<WAFAuditEvent> readNewest(const util::Context& ctx, int64_t limit, const EventFilter& filter) const;

 private:
  // readPage without the coverage: rr is the ranged read when there is one.
  PageRead<WAFAuditEvent> readPageOf(const util::Context& ctx, int64_t n, int64_t offset, const EventFilter& filter,
                                     std::optional<RangeRead>& rr) const;
};

}  // namespace gatewarden::logs
