#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void serveGeoStatus(const App& app, const Request& r, Response& w);   // GeoIP database status
void serveGeoLookup(const App& app, const Request& r, Response& w);   // one address, ?ip=
void serveGeoSummary(const App& app, const Request& r, Response& w);  // short status map

}  // namespace gatewarden::api
