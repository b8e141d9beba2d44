#include "internal/api/handlers_logs.hpp"

#include "internal/api/params.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_filter.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/traffic.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {

logs::AccessLog accessLog(const App& app) { return logs::AccessLog(app.Config.Logs.AccessLogAnalytics, app.Config.GeoIP); }

void accessPage(const App& app, const Request& r, Response& w, bool filtered = false) {
  const logs::AccessLog log = accessLog(app);
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  const int64_t offset = offsetParam(r);
  auto param = [&](const char* name) { return std::string(util::TrimSpace(r.Query(name))); };
  const logs::AccessFilterParams fp{param("status"), param("path"), param("client"),
                                    param("from"),   param("to"),   param("userAgent")};
  if (!filtered || !fp.given()) return writeJSON(w, 200, log.page(r.ctx, limit, offset));
  const logs::AccessFilterResult f = logs::parseAccessFilter(fp);
  if (!f.badParam.empty()) return writeError(w, 400, f.error, {{"parameter", f.badParam}});
  writeJSON(w, 200, log.page(r.ctx, limit, offset, &f.filter));
}

}  // namespace

void serveNginxLogsRecent(const App& app, const Request& r, Response& w) { accessPage(app, r, w); }

void serveNginxLogsPage(const App& app, const Request& r, Response& w) { accessPage(app, r, w, true); }

void serveNginxLogsSummary(const App& app, const Request& r, Response& w) {
  const bool recent = wantRecent(r);
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  writeJSON(w, 200, accessLog(app).summary(r.ctx, recent, limit));
}

void serveNginxLogsTraffic(const App& app, const Request& r, Response& w) {
  auto param = [&](const char* name) { return std::string(util::TrimSpace(r.Query(name))); };
  logs::TrafficParams p;
  p.status = param("status");
  p.path = param("path");
  p.client = param("client");
  p.from = param("from");
  p.to = param("to");
  p.top = param("top");
  const logs::TrafficQueryResult q = logs::parseTrafficQuery(p);
  if (!q.badParam.empty()) return writeError(w, 400, q.error, {{"parameter", q.badParam}});
  writeJSON(w, 200, accessLog(app).traffic(r.ctx, q.query));
}

}  // namespace gatewarden::api
