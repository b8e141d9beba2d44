#pragma once
// The alert rules: one snapshot of the edge and the configured thresholds in,
// the ordered list of alerts out. Keeps no state and does no I/O.
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/config/config.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::alerts {

// Every rule is evaluated once, in its fixed order; each one that holds
// appends one alert. Only Available of the Prometheus scrape is read.
std::vector<model::Alert> Generate(const config::Config& cfg, const nginx::Live& live, const nginx::StatusTree& tree,
                                   const nginx::PrometheusScrape& prom, const waf::Status& waf,
                                   const geoip::Status& geo);

}  // namespace gatewarden::alerts
