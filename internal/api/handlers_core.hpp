#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void serveHealthz(const App& app, const Request& r, Response& w);   // liveness document
void serveRuntime(const App& app, const Request& r, Response& w);   // runtime document
void serveNotFound(const App& app, const Request& r, Response& w);  // catch-all

}  // namespace gatewarden::api
