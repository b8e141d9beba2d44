/*
 * Answers the overview, health, alerts and Prometheus metrics routes from one shared snapshot.
 * Each handler gets the snapshot with snapshot::collectShared for the configuration and request
 * context, and keeps the returned handle alive while it reads through a reference. overview() maps
 * parts of the snapshot into model::Overview's aggregates, adding product identity and uptime from
 * the App.
 */
#include "internal/api/handlers_picture.hpp"

#include <chrono>
#include <map>
#include <string>

#include "internal/health/health.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/snapshot/shared_runs.hpp"

namespace gatewarden::api {

namespace {

// Positional initialisation: the argument order must match LogSourceOverview's member order.
model::LogSourceOverview logSource(const logs::FileStatus& f, int64_t eventsAnalyzed) {
  return model::LogSourceOverview{f.enabled, f.tier, f.path, f.exists, f.sizeBytes, eventsAnalyzed};
}

}  // namespace

model::Overview overview(const App& app, const snapshot::Snapshot& s) {
  const config::ProductConfig& p = app.Config.Product;
  model::Overview o;
  // Name, edition and mode come from configuration; version and stream come from the App's
  // effective values, so build values win.
  o.Product = {p.Name, app.EffectiveVersion(), p.Edition, p.Mode, app.EffectiveStream()};
  o.Agent.Status = s.Status;
  // Uptime is measured when the overview is built, not when the snapshot was taken.
  o.Agent.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - app.StartedAt).count();
  o.Agent.StartedAt = app.StartedAt;

  const nginx::Live& live = s.Live;
  const nginx::Connections& c = live.Connections;
  o.Nginx = {live.Available,   live.Schema, live.Module.NginxVersion, live.Module.Version, c.RequestsTotal,
             c.ActiveRequests, c.Responses, c.BytesIn,                c.BytesOut,          live.Errors};
  // Configured is only ever cleared here, when the snapshot reports the nginx API as unconfigured.
  if (!s.configured(snapshot::kNginxAPI)) o.Nginx.Configured = false;
  o.StubStatus = s.StubStatus;

  const config::LogAnalyticsConfig& audit = app.Config.Logs.WAFAuditLogAnalytics;
  // The audit-log Enabled and Tier values come from configuration, while every other WAF value
  // comes from the snapshot.
  o.WAF = {s.WAF.available,    s.WAF.enabled,       s.WAF.mode,    s.WAF.crs.available, s.WAF.crs.configured,
           s.WAF.crs.version,  s.WAF.crs.rulesCount, audit.Enabled, audit.Tier, s.WAF.ModePending()};
  o.GeoIP = {s.GeoIP.available, s.GeoIP.active, s.GeoIP.provider, s.GeoIP.source};

  const nginx::UpstreamsSummary& up = live.Upstreams;
  o.Upstreams = {up.Groups, up.Peers, up.Down, up.Degraded, up.Busy, up.Fails};
  o.Cache = {live.Cache.Zones, live.Cache.Hit, live.Cache.Miss, live.Cache.Expired, live.Cache.Dynamic};
  o.Limits = {live.Limits.LimitReqRejected, live.Limits.LimitConnRejected};
  o.LogAnalytics = {logSource(s.Logs.nginx.file, s.Logs.nginx.eventsAnalyzed),
                    logSource(s.Logs.waf.file, s.Logs.waf.eventsAnalyzed)};
  o.Alerts = model::alertsOrNull(s.Alerts);
  o.ExternalCompatibility.StatusTreeAdapter = s.StatusTree.Available;
  return o;
}

void serveOverview(const App& app, const Request& r, Response& w) {
  // shared holds the snapshot alive, and the reference s stays valid only while it does.
  const auto shared = snapshot::collectShared(app.Config, r.ctx);
  const snapshot::Snapshot& s = *shared;
  writeJSON(w, 200, overview(app, s));
}

void serveHealth(const App& app, const Request& r, Response& w) {
  const auto shared = snapshot::collectShared(app.Config, r.ctx);
  const snapshot::Snapshot& s = *shared;
  model::Health h;
  h.status = s.Status;
  h.alerts = model::alertsOrNull(s.Alerts);
  h.checks = health::Checks(s);
  writeJSON(w, 200, h);
}

void serveAlerts(const App& app, const Request& r, Response& w) {
  const auto shared = snapshot::collectShared(app.Config, r.ctx);
  const snapshot::Snapshot& s = *shared;
  std::map<std::string, json::Any> doc;
  doc["alerts"] = json::Any(model::alertsOrNull(s.Alerts));
  doc["schema"] = json::Any(std::string("quorix.gatewarden.alerts.v1"));
  doc["status"] = json::Any(s.Status);
  writeJSON(w, 200, doc);
}

void serveMetrics(const App& app, const Request& r, Response& w) {
  const auto shared = snapshot::collectShared(app.Config, r.ctx);
  const snapshot::Snapshot& s = *shared;
  w.SetHeader("Content-Type", metrics::kContentType);
  w.status = 200;
  w.started = true;
  // The render gets the effective version and stream, the build commit and the snapshot;
  // Prometheus.Extended is passed as a render option.
  w.body = metrics::Render(app.EffectiveVersion(), app.Build.Commit, app.EffectiveStream(), s,
                           metrics::RenderOptions{app.Config.Prometheus.Extended});
}

}  // namespace gatewarden::api
