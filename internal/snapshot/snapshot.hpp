#pragma once
// The whole picture of the edge for one request: every collector's record,
// the alerts they give and one overall status. The overview, health, alert
// and metrics routes all read one of these; it lives for one request only.
#include <string>
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/config/config.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::snapshot {

struct Snapshot {
  nginx::Live Live;
  nginx::StatusTree StatusTree;
  nginx::PrometheusScrape Prometheus;
  waf::Status WAF;
  geoip::Status GeoIP;
  logs::Overview Logs;
  std::vector<model::Alert> Alerts;
  std::string Status = "ok";  // "ok", "warning" or "critical"
};

// Runs every collector from copies of cfg's sections, bound to ctx (the
// request's): live telemetry, status tree and Prometheus text in turn, and
// beside them the WAF and the log overview; GeoIP's file probes; then the
// alerts and the overall status. The records are what a collection one after
// the other gives. Never fails: problems stay inside the records. Once ctx
// has ended (the client went away) the collectors not yet started are not
// started and their records stay empty.
Snapshot collect(const config::Config& cfg, const util::Context& ctx);

// The worst severity among the alerts: any "critical" wins, else any
// "warning", else "ok" ("info" counts as ok).
std::string overallStatus(const std::vector<model::Alert>& alerts);

}  // namespace gatewarden::snapshot
