#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void nginxLive(const App& app, const Request& r, Response& w);     // the live telemetry record
void nginxTree(const App& app, const Request& r, Response& w);     // the status-tree record
void nginxUp(const App& app, const Request& r, Response& w);       // upstream summary and groups
void nginxCache(const App& app, const Request& r, Response& w);    // cache summary and zones
void nginxLimits(const App& app, const Request& r, Response& w);   // limit summary and zones
void nginxZones(const App& app, const Request& r, Response& w);    // server/location/policy/metric zones
void nginxMetrics(const App& app, const Request& r, Response& w);  // native Prometheus text, parsed
void nginxStub(const App& app, const Request& r, Response& w);     // the stub_status counters

// Raw debug views; 403 unless the server's EnableDebugRaw is set.
void rawStatus(const App& app, const Request& r, Response& w);  // the telemetry document
void rawTree(const App& app, const Request& r, Response& w);    // the status tree
void rawProm(const App& app, const Request& r, Response& w);    // the Prometheus text as fetched

}  // namespace gatewarden::api
