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

// Built once, on the first call, as a function-local static, and Handler registers the entries in
// this order. Fields are path, handler, atRoot and quick: only healthz and runtime are quick, and
// only /metrics is registered at the root, outside the base path. A path listed twice makes
// Handler fail.
const std::vector<Route>& readRoutes() {
  static const std::vector<Route> routes = {
      {"/agent/healthz", serveHealthz, false, true},
      {"/api/v1/overview", serveOverview},
      {"/api/v1/health", serveHealth},
      {"/api/v1/runtime", serveRuntime, false, true},
      {"/api/v1/nginx/live", serveNginxLive},
      {"/api/v1/nginx/status-tree", serveNginxStatusTree},
      {"/api/v1/nginx/upstreams", serveNginxUpstreams},
      {"/api/v1/nginx/cache", serveNginxCache},
      {"/api/v1/nginx/limits", serveNginxLimits},
      {"/api/v1/nginx/zones", serveNginxZones},
      {"/api/v1/nginx/metrics", serveNginxMetrics},
      {"/api/v1/nginx/stub-status", serveNginxStubStatus},
      {"/api/v1/nginx/logs/recent", serveNginxLogsRecent},
      {"/api/v1/nginx/logs/page", serveNginxLogsPage},
      {"/api/v1/nginx/logs/summary", serveNginxLogsSummary},
      {"/api/v1/nginx/logs/traffic", serveNginxLogsTraffic},
      {"/api/v1/waf/status", serveWAFStatus},
      {"/api/v1/waf/summary", serveWAFSummary},
      {"/api/v1/waf/mode/history", serveWAFModeHistory},
      {"/api/v1/waf/dashboard", serveWAFDashboard},
      {"/api/v1/waf/incidents/page", serveWAFIncidentsPage},
      {"/api/v1/waf/timeline", serveWAFTimeline},
      {"/api/v1/waf/audit/recent", serveWAFAuditRecent},
      {"/api/v1/waf/audit/page", serveWAFAuditPage},
      {"/api/v1/waf/audit/summary", serveWAFAuditSummary},
      {"/api/v1/geo/status", serveGeoStatus},
      {"/api/v1/geo/lookup", serveGeoLookup},
      {"/api/v1/geo/summary", serveGeoSummary},
      {"/api/v1/logs/overview", serveLogsOverview},
      {"/api/v1/alerts", serveAlerts},
      {"/api/v1/raw/nginx/status", serveRawNginxStatus},
      {"/api/v1/raw/nginx/status-tree", serveRawNginxStatusTree},
      {"/api/v1/raw/nginx/prometheus", serveRawNginxPrometheus},
      {"/metrics", serveMetrics, true},
  };
  // The reference stays valid for the life of the program.
  return routes;
}

// The write route is kept out of readRoutes because Handler registers it with its own policy,
// Write unless the configuration is read-only.
HandlerFn wafModeHandler() { return serveWAFMode; }

}  // namespace gatewarden::api
