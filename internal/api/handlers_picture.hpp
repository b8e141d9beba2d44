#pragma once
// The routes that need the whole picture of the edge: each collects one
// snapshot with the request's context, shared with the concurrent requests
// that need one too.
#include "internal/model/model.hpp"
#include "internal/api/app.hpp"
#include "internal/snapshot/snapshot.hpp"

namespace gatewarden::api {

// The overview document of a snapshot; the uptime is taken now.
model::Overview overview(const App& app, const snapshot::Snapshot& s);

void serveOverview(const App& app, const Request& r, Response& w);  // the Overview document
void serveHealth(const App& app, const Request& r, Response& w);    // status, alerts and the component checks
void serveAlerts(const App& app, const Request& r, Response& w);    // alerts and status
void serveMetrics(const App& app, const Request& r, Response& w);   // Prometheus text

}  // namespace gatewarden::api
