#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void geoStatus(const App& app, const Request& r, Response& w);   // GeoIP database status
void geoLookup(const App& app, const Request& r, Response& w);   // one address, ?ip=
void geoSummary(const App& app, const Request& r, Response& w);  // short status map

}  // namespace gatewarden::api
