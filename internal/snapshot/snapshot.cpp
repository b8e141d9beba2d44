#include "internal/snapshot/snapshot.hpp"

#include "internal/alerts/alerts.hpp"
#include "internal/collectors/logs/collector.hpp"
#include "internal/collectors/waf/collector.hpp"

namespace gatewarden::snapshot {

Snapshot collect(const config::Config& cfg, const util::Context& ctx) {
  Snapshot s;
  const nginx::Collector nc = nginx::New(cfg.Nginx);
  s.Live = nc.CollectLive(ctx);
  if (!ctx.Done()) s.StatusTree = nc.CollectStatusTree(ctx);
  if (!ctx.Done()) s.Prometheus = nc.CollectPrometheus(ctx);
  if (!ctx.Done()) s.WAF = waf::New(cfg.WAF).Collect(ctx);
  s.GeoIP = geoip::New(cfg.GeoIP).Collect();  // file probes only
  if (!ctx.Done()) s.Logs = logs::New(cfg.Logs, cfg.GeoIP).Overview(ctx);
  s.Alerts = alerts::Generate(cfg, s.Live, s.StatusTree, s.Prometheus, s.WAF, s.GeoIP);
  s.Status = overallStatus(s.Alerts);
  return s;
}

std::string overallStatus(const std::vector<model::Alert>& alerts) {
  std::string status = "ok";
  for (const auto& a : alerts) {
    if (a.severity == "critical") return "critical";
    if (a.severity == "warning") status = "warning";
  }
  return status;
}

}  // namespace gatewarden::snapshot
