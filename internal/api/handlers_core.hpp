#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void healthz(const App& app, const Request& r, Response& w);   // liveness document
void runtimeH(const App& app, const Request& r, Response& w);  // runtime document
void notFound(const App& app, const Request& r, Response& w);  // catch-all

}  // namespace gatewarden::api
