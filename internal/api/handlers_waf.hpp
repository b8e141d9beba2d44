#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void wafStatus(const App& app, const Request& r, Response& w);   // the full WAF status record
void wafSummary(const App& app, const Request& r, Response& w);  // the condensed WAF summary
// GET reports the engine mode; POST (only when the API is writable) switches it.
void wafMode(const App& app, const Request& r, Response& w);

}  // namespace gatewarden::api
