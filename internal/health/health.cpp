#include "internal/health/health.hpp"

#include <string>
#include <utility>

namespace gatewarden::health {

namespace {

model::HealthCheck check(std::string name, bool ok, const std::vector<model::ErrorItem>& errors,
                         json::Object details = {}) {
  return model::HealthCheck{std::move(name), ok ? "ok" : "unknown", errors.empty() ? "" : errors.front().message,
                            std::move(details)};
}

}  // namespace

std::vector<model::HealthCheck> Checks(const nginx::Live& live, const nginx::StatusTree& tree,
                                       const nginx::PrometheusScrape& prom, const waf::Status& waf,
                                       const geoip::Status& geo) {
  json::Object wafDetails;
  wafDetails.set("mode", json::Value(waf.mode));
  wafDetails.set("enabled", json::Value(waf.enabled));
  json::Object geoDetails;
  geoDetails.set("available", json::Value(geo.available));
  geoDetails.set("source", json::Value(geo.source));
  std::vector<model::HealthCheck> out;
  out.push_back(check("nginx_api", live.Available, live.Errors));
  out.push_back(check("nginx_status_tree", tree.Available, tree.Errors));
  out.push_back(check("nginx_prometheus", prom.Available, prom.Errors));
  out.push_back(check("waf", waf.available, waf.errors, std::move(wafDetails)));
  out.push_back(check("geoip", geo.active, geo.errors, std::move(geoDetails)));
  return out;
}

}  // namespace gatewarden::health
