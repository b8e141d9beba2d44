// The route table: adding a handler is one line here.
#include "internal/api/routes.hpp"

#include "internal/api/handlers_core.hpp"
#include "internal/api/handlers_nginx.hpp"
#include "internal/api/handlers_picture.hpp"
#include "internal/api/handlers_geo.hpp"
#include "internal/api/handlers_logs.hpp"
#include "internal/api/handlers_waf.hpp"
#include "internal/api/handlers_waf_logs.hpp"

namespace gatewarden::api {

const std::vector<Route>& readRoutes() {
  static const std::vector<Route> routes = {
      {"/agent/healthz", healthz, false, true},
      {"/api/v1/overview", overviewH},
      {"/api/v1/health", healthH},
      {"/api/v1/runtime", runtimeH, false, true},
      {"/api/v1/nginx/live", nginxLive},
      {"/api/v1/nginx/status-tree", nginxTree},
      {"/api/v1/nginx/upstreams", nginxUp},
      {"/api/v1/nginx/cache", nginxCache},
      {"/api/v1/nginx/limits", nginxLimits},
      {"/api/v1/nginx/zones", nginxZones},
      {"/api/v1/nginx/metrics", nginxMetrics},
      {"/api/v1/nginx/stub-status", nginxStub},
      {"/api/v1/nginx/logs/recent", nginxLogsRecent},
      {"/api/v1/nginx/logs/page", nginxLogsPage},
      {"/api/v1/nginx/logs/summary", nginxLogsSummary},
      {"/api/v1/nginx/logs/traffic", nginxLogsTraffic},
      {"/api/v1/waf/status", wafStatus},
      {"/api/v1/waf/summary", wafSummary},
      {"/api/v1/waf/dashboard", wafDashboard},
      {"/api/v1/waf/incidents/page", wafIncidentsPage},
      {"/api/v1/waf/timeline", wafTimeline},
      {"/api/v1/waf/audit/recent", wafAuditRecent},
      {"/api/v1/waf/audit/page", wafAuditPage},
      {"/api/v1/waf/audit/summary", wafAuditSummary},
      {"/api/v1/geo/status", geoStatus},
      {"/api/v1/geo/lookup", geoLookup},
      {"/api/v1/geo/summary", geoSummary},
      {"/api/v1/logs/overview", logsOverview},
      {"/api/v1/alerts", alertsH},
      {"/api/v1/raw/nginx/status", rawStatus},
      {"/api/v1/raw/nginx/status-tree", rawTree},
      {"/api/v1/raw/nginx/prometheus", rawProm},
      {"/metrics", metricsH, true},
  };
  return routes;
}

HandlerFn wafModeHandler() { return wafMode; }

}  // namespace gatewarden::api
