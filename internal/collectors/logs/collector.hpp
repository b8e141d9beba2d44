#pragma once
// The log analytics collector: a thin façade over the two log readers, built
// per request from copies of the logs and GeoIP settings. Each log has its
// own reader (AccessLog in access_log.hpp, AuditLog in audit_log.hpp); the
// collector hands out one per call, sharing the request's GeoIP answers when
// it holds them, and pairs both summaries in the overview (overview.hpp).
// The named methods below are the ones the API, the snapshot and the metrics
// call; each is one call into a reader.
#include <cstdint>
#include <string>
#include <utility>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

struct Overview;

class Collector {
 public:
  Collector(config::LogsConfig logs, config::GeoIPConfig geo) : logs_(std::move(logs)), geo_(std::move(geo)) {}

  const config::LogsConfig& logsConfig() const { return logs_; }
  const config::GeoIPConfig& geoConfig() const { return geo_; }

  // A copy whose calls all take their GeoIP answers from cache (which must
  // outlive it): the documents of one request look each client up once.
  Collector sharingGeo(geoip::GeoCache& cache) const {
    Collector c = *this;
    c.requestGeo_ = &cache;
    return c;
  }

  AccessLog access() const { return AccessLog(logs_.AccessLogAnalytics, geo_, requestGeo_); }
  AuditLog audit() const { return AuditLog(logs_.WAFAuditLogAnalytics, geo_, requestGeo_); }

  NginxAccessPage NginxPage(const util::Context& ctx, int64_t limit, int64_t offset,
                            const AccessFilter* filter = nullptr) const {
    return access().page(ctx, limit, offset, filter);
  }
  NginxAccessSummary NginxSummary(const util::Context& ctx, bool recent, int64_t limit) const {
    return access().summary(ctx, recent, limit);
  }
  logs::WAFAuditPage WAFAuditPage(const util::Context& ctx, int64_t limit, int64_t offset,
                                  const EventFilter& filter) const {
    return audit().page(ctx, limit, offset, filter);
  }
  IncidentPage WAFIncidentPage(const util::Context& ctx, int64_t limit, int64_t offset,
                               const EventFilter& filter) const {
    return audit().incidentPage(ctx, limit, offset, filter);
  }
  logs::WAFAuditSummary WAFAuditSummary(const util::Context& ctx, bool recent, int64_t limit,
                                        const EventFilter& filter) const {
    return audit().summary(ctx, recent, limit, filter);
  }
  logs::WAFTimeline WAFTimeline(const util::Context& ctx, int64_t limit, const std::string& bucket,
                                const EventFilter& filter) const {
    return audit().timeline(ctx, limit, bucket, filter);
  }
  // Both summaries with their logs' RecentLimit, no filter, no recent lists.
  logs::Overview Overview(const util::Context& ctx) const;

 private:
  config::LogsConfig logs_;
  config::GeoIPConfig geo_;
  geoip::GeoCache* requestGeo_ = nullptr;
};

inline Collector New(const config::LogsConfig& logs, const config::GeoIPConfig& geo) { return Collector(logs, geo); }

}  // namespace gatewarden::logs
