/*
 * Serves the nginx access-log routes: pages of events, a summary and the traffic document. Each
 * handler reads an optional log range with readRange, builds a logs::AccessLog from the access-log
 * analytics and GeoIP settings, and writes the chosen document for the request context. Query
 * parameters are trimmed of surrounding blanks before use.
 */
#include "internal/api/handlers_logs.hpp"

#include "internal/api/params.hpp"
#include "internal/api/range_params.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_filter.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/traffic.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {

// Without a range the log keeps whatever scope its constructor gives it.
logs::AccessLog accessLog(const App& app, const std::optional<logs::LogRange>& range = std::nullopt) {
  logs::AccessLog log(app.Config.Logs.AccessLogAnalytics, app.Config.GeoIP);
  if (range) log.setRange(*range);
  return log;
}

void accessPage(const App& app, const Request& r, Response& w, bool filtered = false) {
  std::optional<logs::LogRange> range;
  // When readRange returns false the handler writes nothing further.
  if (!readRange(app, r, w, false, &range)) return;
  const logs::AccessLog log = accessLog(app, range);
  // limit falls back to the configured RecentLimit when the query gives none.
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  const int64_t offset = offsetParam(r);
  // Unlike the GeoIP lookup, blanks around these values are trimmed away.
  auto param = [&](const char* name) { return std::string(util::TrimSpace(r.Query(name))); };
  // With a range, from and to are the range's (its files, not the window).
  const logs::AccessFilterParams fp{param("status"), param("path"), param("client"),
                                    range ? "" : param("from"), range ? "" : param("to"), param("userAgent")};
  // The recent route never applies filters, and the page route takes the same unfiltered path when
  // no filter parameter is given.
  if (!filtered || !fp.given()) return writeJSON(w, 200, log.page(r.ctx, limit, offset));
  const logs::AccessFilterResult f = logs::parseAccessFilter(fp);
  // A parse failure answers 400 and names the offending parameter.
  if (!f.badParam.empty()) return writeError(w, 400, f.error, {{"parameter", f.badParam}});
  // The filter is passed by address; f outlives the call, so the pointer stays valid.
  writeJSON(w, 200, log.page(r.ctx, limit, offset, &f.filter));
}

}  // namespace

void serveNginxLogsRecent(const App& app, const Request& r, Response& w) { accessPage(app, r, w); }

void serveNginxLogsPage(const App& app, const Request& r, Response& w) { accessPage(app, r, w, true); }

void serveNginxLogsSummary(const App& app, const Request& r, Response& w) {
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, false, &range)) return;
  // recent and limit decide which of the newest events the summary covers.
  const bool recent = wantRecent(r);
  const int64_t limit = limitParam(r, app.Config.Logs.AccessLogAnalytics.RecentLimit);
  writeJSON(w, 200, accessLog(app, range).summary(r.ctx, recent, limit));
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
  // The traffic parameters are validated before the range is read, so a bad filter answers 400
  // even when the range is also bad; from and to are always passed here, even alongside a range.
  const logs::TrafficQueryResult q = logs::parseTrafficQuery(p);
  if (!q.badParam.empty()) return writeError(w, 400, q.error, {{"parameter", q.badParam}});
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, false, &range)) return;
  writeJSON(w, 200, accessLog(app, range).traffic(r.ctx, q.query));
}

}  // namespace gatewarden::api
