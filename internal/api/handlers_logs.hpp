#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

// The nginx access log: a page counted from the newest event (limit,
// offset/cursor; the recent and page routes are the same), and the summary
// of the newest events (recent, limit).
void serveNginxLogsRecent(const App& app, const Request& r, Response& w);
void serveNginxLogsPage(const App& app, const Request& r, Response& w);
void serveNginxLogsSummary(const App& app, const Request& r, Response& w);
// The traffic document over every event of the window (status, path,
// client, from, to, top); a bad parameter answers 400 {"error", "parameter"}.
void serveNginxLogsTraffic(const App& app, const Request& r, Response& w);

}  // namespace gatewarden::api
