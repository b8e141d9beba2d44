#pragma once
// The log analytics collector: a plain value built per request from copies
// of the logs and GeoIP settings. Every method reads its log's tail window
// afresh; the context is the request's and reaches only the GeoIP lookups.
//
// Access log methods are defined in access_page.cpp; audit log methods in
// the audit*.cpp and timeline.cpp files, with their records in audit*.hpp and
// timeline.hpp; the overview pairing both summaries in overview.hpp/.cpp
// (records declared ahead here so that this header stays light).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/collectors/logs/fields.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

struct NginxAccessEvent;
struct NginxAccessPage;
struct NginxAccessSummary;
struct WAFAuditEvent;
struct WAFAuditPage;
struct WAFAuditSummary;
struct IncidentPage;
struct WAFTimeline;
struct Overview;
struct EventFilter;
struct AccessFilter;

// One page read from a log: its events newest first (nullopt: none, as the
// reader of each log defines it), the file's status and the paging block.
template <class E>
struct PageRead {
  std::optional<std::vector<E>> events;
  FileStatus file;
  PageInfo page;
  std::optional<int64_t> unmatchedLines;  // text formats: lines skipped
  // The native audit log: its damaged or cut transactions in the text read.
  std::optional<int64_t> skippedTransactions;
};

// The newest events of a log (newest first) with the file's status.
template <class E>
struct EventsRead {
  std::vector<E> events;
  FileStatus file;
  std::optional<int64_t> unmatchedLines;  // text formats: lines skipped
  std::optional<int64_t> skippedTransactions;  // as in PageRead
};

class Collector {
 public:
  Collector(config::LogsConfig logs, config::GeoIPConfig geo) : logs_(std::move(logs)), geo_(std::move(geo)) {}

  const config::LogsConfig& logsConfig() const { return logs_; }
  const config::GeoIPConfig& geoConfig() const { return geo_; }

  // A copy whose calls all take their GeoIP answers from cache (which must
  // outlive it): the documents of one request look each client up once.
  Collector sharingGeo(GeoCache& cache) const {
    Collector c = *this;
    c.requestGeo_ = &cache;
    return c;
  }

  // ---- access log (access_page.cpp) ----

  // One page of access events counted from the newest (offset 0); with a
  // filter, of the events it takes (the counts are the filtered set's).
  NginxAccessPage NginxPage(const util::Context& ctx, int64_t limit, int64_t offset,
                            const AccessFilter* filter = nullptr) const;
  // Counters and top lists of the newest events; recent adds the events.
  NginxAccessSummary NginxSummary(const util::Context& ctx, bool recent, int64_t limit) const;
  // n and offset already normalised. events is nullopt when the log was not
  // read, else the page's events (possibly none).
  PageRead<NginxAccessEvent> readNginxPage(const util::Context& ctx, int64_t n, int64_t offset,
                                           const AccessFilter* filter = nullptr) const;
  // The newest page (offset 0) of the normalised size of limit.
  EventsRead<NginxAccessEvent> readNginx(const util::Context& ctx, int64_t limit) const;

  // ---- audit log (audit*.cpp, timeline.cpp) ----

  logs::WAFAuditPage WAFAuditPage(const util::Context& ctx, int64_t limit, int64_t offset,
                                  const EventFilter& filter) const;
  IncidentPage WAFIncidentPage(const util::Context& ctx, int64_t limit, int64_t offset,
                               const EventFilter& filter) const;
  logs::WAFAuditSummary WAFAuditSummary(const util::Context& ctx, bool recent, int64_t limit,
                                        const EventFilter& filter) const;
  logs::WAFTimeline WAFTimeline(const util::Context& ctx, int64_t limit, const std::string& bucket,
                                const EventFilter& filter) const;
  // Both summaries with their logs' RecentLimit, no filter, no recent lists.
  logs::Overview Overview(const util::Context& ctx) const;
  // n and offset already normalised; events nullopt when the page is empty
  // for any reason.
  PageRead<WAFAuditEvent> readWAFPage(const util::Context& ctx, int64_t n, int64_t offset,
                                      const EventFilter& filter) const;
  // The newest filtered events (offset 0, normalised size of limit).
  EventsRead<WAFAuditEvent> readWAF(const util::Context& ctx, int64_t limit, const EventFilter& filter) const;

 private:
  // The GeoIP answers of this request: the collector's own for the calls of
  // one document (Overview shares one between its two windows), else a cache
  // per call.
  GeoCache& geoCache(GeoCache& local) const { return requestGeo_ ? *requestGeo_ : local; }

  config::LogsConfig logs_;
  config::GeoIPConfig geo_;
  GeoCache* requestGeo_ = nullptr;
};

inline Collector New(const config::LogsConfig& logs, const config::GeoIPConfig& geo) { return Collector(logs, geo); }

}  // namespace gatewarden::logs
