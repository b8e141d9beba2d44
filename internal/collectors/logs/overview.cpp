/*
 * Builds the logs overview from an access log summary and an audit log summary, read through one
 * shared GeoIP cache so an address seen in both logs is looked up once.
 */
#include "internal/collectors/logs/overview.hpp"

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/audit_log.hpp"

namespace gatewarden::logs {

Overview readOverview(const util::Context& ctx, const config::LogsConfig& logs, const config::GeoIPConfig& geo,
                      const std::optional<LogRange>& range) {
  // It is declared before both readers, which hold its address, so it is destroyed after them.
  geoip::GeoCache shared;
  Overview o;
  AccessLog access(logs.AccessLogAnalytics, geo, &shared);
  AuditLog audit(logs.WAFAuditLogAnalytics, geo, &shared);
  if (range) {
    access.setRange(*range);
    audit.setRange(*range);
  }
  o.nginx = access.summary(ctx, false, logs.AccessLogAnalytics.RecentLimit);
  o.waf = audit.summary(ctx, false, logs.WAFAuditLogAnalytics.RecentLimit, EventFilter{});
  return o;
}

}  // namespace gatewarden::logs
