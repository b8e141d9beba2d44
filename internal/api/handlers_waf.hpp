#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void serveWAFStatus(const App& app, const Request& r, Response& w);   // the full WAF status record
void serveWAFSummary(const App& app, const Request& r, Response& w);  // the condensed WAF summary
// GET reports the engine mode; POST (only when the API is writable) switches it.
void serveWAFMode(const App& app, const Request& r, Response& w);
// The engine mode's journal, oldest change first (limit: the newest N, 100).
void serveWAFModeHistory(const App& app, const Request& r, Response& w);

}  // namespace gatewarden::api
