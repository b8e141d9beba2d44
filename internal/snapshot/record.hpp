#pragma once
// The whole picture of the edge for one request: every collector's record,
// how each collector's run went, the alerts they give and one overall status.
// The overview, health, alert and metrics routes all read one of these; it
// lives for one request only. Data only (alerts, health and metrics include
// it without linking the collection).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/logs/overview.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::snapshot {

// One collector's run in one snapshot.
struct CollectorRun {
  std::string name;
  bool configured = true;  // false: switched off in the settings; never runs
  bool started = false;    // false: not run (not configured, or the request ended first)
  bool success = false;    // ran and its record carries no error
  double seconds = 0;      // how long the run took
};

struct Snapshot {
  nginx::Live Live;
  nginx::StatusTree StatusTree;
  nginx::PrometheusScrape Prometheus;
  std::optional<nginx::StubStatus> StubStatus;  // only when nginx.stubStatusUrl is set
  waf::Status WAF;
  geoip::Status GeoIP;
  logs::Overview Logs;
  std::vector<CollectorRun> Collectors;  // one per collector, in the table's order
  std::vector<model::Alert> Alerts;
  std::string Status = "ok";  // "ok", "warning" or "critical"

  // The run of the collector called name; nullptr when there is none.
  const CollectorRun* run(std::string_view name) const {
    for (const CollectorRun& r : Collectors) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  // False only for a collector recorded as switched off.
  bool configured(std::string_view name) const {
    const CollectorRun* r = run(name);
    return !r || r->configured;
  }
};

// The collectors' names, as /metrics and the health checks show them.
inline constexpr const char* kNginxAPI = "nginx_api";
inline constexpr const char* kNginxStatusTree = "nginx_status_tree";
inline constexpr const char* kNginxPrometheus = "nginx_prometheus";
inline constexpr const char* kNginxStubStatus = "nginx_stub_status";
inline constexpr const char* kWAF = "waf";
inline constexpr const char* kGeoIP = "geoip";
inline constexpr const char* kAccessLog = "nginx_access_log";
inline constexpr const char* kAuditLog = "waf_audit_log";

}  // namespace gatewarden::snapshot
