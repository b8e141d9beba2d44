/*
 * Two handlers build a WAF collector from the app's WAF settings and audit-log format, collect
 * with the request's context, and answer 200 with JSON: the full result, or only its summary.
 */
#include "internal/server/handlers_waf.hpp"

#include "internal/collectors/waf/collector.hpp"
#include "internal/server/write_json.hpp"

namespace gatewarden::server {

void wafStatus(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, waf::New(app.Config.WAF, app.Config.Logs.WAFAuditLogAnalytics.Format).Collect(r.ctx));
}

void wafSummary(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, waf::New(app.Config.WAF, app.Config.Logs.WAFAuditLogAnalytics.Format).Collect(r.ctx).Summary());
}

}  // namespace gatewarden::server
