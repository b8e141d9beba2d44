#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::api {

void serveNginxLive(const App& app, const Request& r, Response& w);        // the live telemetry record
void serveNginxStatusTree(const App& app, const Request& r, Response& w);  // the status-tree record
void serveNginxUpstreams(const App& app, const Request& r, Response& w);   // upstream summary and groups
void serveNginxCache(const App& app, const Request& r, Response& w);       // cache summary and zones
void serveNginxLimits(const App& app, const Request& r, Response& w);      // limit summary and zones
void serveNginxZones(const App& app, const Request& r, Response& w);       // server/location/policy/metric zones
void serveNginxMetrics(const App& app, const Request& r, Response& w);     // native Prometheus text, parsed
void serveNginxStubStatus(const App& app, const Request& r, Response& w);  // the stub_status counters

// Raw debug views; 403 unless the server's EnableDebugRaw is set.
void serveRawNginxStatus(const App& app, const Request& r, Response& w);      // the telemetry document
void serveRawNginxStatusTree(const App& app, const Request& r, Response& w);  // the status tree
void serveRawNginxPrometheus(const App& app, const Request& r, Response& w);  // the Prometheus text as fetched

}  // namespace gatewarden::api
