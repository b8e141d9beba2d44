/*
 * Builds the health document's component checks from a snapshot. check turns an availability flag
 * and a collector's error list into a HealthCheck, and source adds the not_configured case for
 * nginx sources. Checks assembles them together with WAF and GeoIP details.
 */
#include "internal/health/health.hpp"

#include <string>
#include <utility>

namespace gatewarden::health {

namespace {

// The status depends only on ok, never on the errors, so an available source that reported errors
// is still "ok". The message is the first error alone, and empty when there is none.
model::HealthCheck check(std::string name, bool ok, const std::vector<model::ErrorItem>& errors,
                         json::Object details = {}) {
  return model::HealthCheck{std::move(name), ok ? "ok" : "unknown", errors.empty() ? "" : errors.front().message,
                            std::move(details)};
}

// The check of an nginx source: "not_configured" when its setting is "off".
model::HealthCheck source(const snapshot::Snapshot& s, const char* name, const char* key, bool ok,
                          const std::vector<model::ErrorItem>& errors) {
  if (s.configured(name)) return check(name, ok, errors);
  // For the key "statusUrl" the message reads "switched off (nginx.statusUrl: off)".
  return model::HealthCheck{name, "not_configured", std::string("switched off (nginx.") + key + ": off)", {}};
}

}  // namespace

std::vector<model::HealthCheck> Checks(const snapshot::Snapshot& s) {
  const waf::Status& waf = s.WAF;
  const geoip::Status& geo = s.GeoIP;
  json::Object wafDetails;
  wafDetails.set("mode", json::Value(waf.mode));
  wafDetails.set("enabled", json::Value(waf.enabled));
  json::Object geoDetails;
  geoDetails.set("available", json::Value(geo.available));
  geoDetails.set("source", json::Value(geo.source));
  std::vector<model::HealthCheck> out;
  out.push_back(source(s, snapshot::kNginxAPI, "statusUrl", s.Live.Available, s.Live.Errors));
  out.push_back(source(s, snapshot::kNginxStatusTree, "statusTreeUrl", s.StatusTree.Available, s.StatusTree.Errors));
  out.push_back(source(s, snapshot::kNginxPrometheus, "metricsUrl", s.Prometheus.Available, s.Prometheus.Errors));
  out.push_back(check("waf", waf.available, waf.errors, std::move(wafDetails)));
  // GeoIP is judged by active, not available, so a present database with GeoIP disabled is
  // "unknown" while its details still show available true.
  out.push_back(check("geoip", geo.active, geo.errors, std::move(geoDetails)));
  // The sixth check exists only when the snapshot holds a stub status record.
  if (s.StubStatus) out.push_back(check(snapshot::kNginxStubStatus, s.StubStatus->Available, s.StubStatus->Errors));
  return out;
}

}  // namespace gatewarden::health
