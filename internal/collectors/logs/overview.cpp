#include "internal/collectors/logs/overview.hpp"

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/audit_log.hpp"

namespace gatewarden::logs {

Overview readOverview(const util::Context& ctx, const config::LogsConfig& logs, const config::GeoIPConfig& geo) {
  geoip::GeoCache shared;
  Overview o;
  o.nginx = AccessLog(logs.AccessLogAnalytics, geo, &shared).summary(ctx, false, logs.AccessLogAnalytics.RecentLimit);
  o.waf = AuditLog(logs.WAFAuditLogAnalytics, geo, &shared)
              .summary(ctx, false, logs.WAFAuditLogAnalytics.RecentLimit, EventFilter{});
  return o;
}

}  // namespace gatewarden::logs
