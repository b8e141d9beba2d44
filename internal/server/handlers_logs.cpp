/*
 * HTTP handlers for nginx access-log pages and summaries. Each request builds a new
 * logs::Collector from the log and GeoIP settings. It reads the query parameters and writes the
 * result as JSON with status 200. The recent and page routes share one code path.
 */
#include "internal/server/handlers_logs.hpp"

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/collector.hpp"
#include "internal/server/params.hpp"
#include "internal/server/write_json.hpp"

namespace gatewarden::server {

namespace {

// Built anew for each request; nothing is kept between calls.
logs::Collector collector(const App& app) { return logs::New(app.Config.Logs, app.Config.GeoIP); }

void accessPage(const App& app, const Request& r, Response& w) {
  const logs::Collector c = collector(app);
  // Without a limit parameter, the configured RecentLimit applies.
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  const int64_t offset = offsetParam(r);
  writeJSON(w, 200, c.NginxPage(r.ctx, limit, offset));
}

}  // namespace

// Identical to nginxLogsPage; both take limit and offset.
void nginxLogsRecent(const App& app, const Request& r, Response& w) { accessPage(app, r, w); }

void nginxLogsPage(const App& app, const Request& r, Response& w) { accessPage(app, r, w); }

void nginxLogsSummary(const App& app, const Request& r, Response& w) {
  const logs::Collector c = collector(app);
  // The recent flag and limit come from the query; this route takes no offset.
  const bool recent = wantRecent(r);
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  writeJSON(w, 200, c.NginxSummary(r.ctx, recent, limit));
}

}  // namespace gatewarden::server
