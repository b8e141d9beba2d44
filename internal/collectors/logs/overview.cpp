#include "internal/collectors/logs/overview.hpp"

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/collector.hpp"

namespace gatewarden::logs {

logs::Overview Collector::Overview(const util::Context& ctx) const {
  // One request, one set of GeoIP answers: a client found in both windows
  // is looked up once.
  geoip::GeoCache shared;
  const Collector c = sharingGeo(shared);
  logs::Overview o;
  o.nginx = c.access().summary(ctx, false, logs_.AccessLogAnalytics.RecentLimit);
  o.waf = c.audit().summary(ctx, false, logs_.WAFAuditLogAnalytics.RecentLimit, EventFilter{});
  return o;
}

}  // namespace gatewarden::logs
