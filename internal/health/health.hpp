#pragma once
// The five component checks of the health document: whether each data source
// of the agent is usable, with the first error its collector reported. No I/O.
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::health {

// Exactly five checks, in this order: nginx_api, nginx_status_tree,
// nginx_prometheus, waf, geoip. Each is "ok" or "unknown".
std::vector<model::HealthCheck> Checks(const nginx::Live& live, const nginx::StatusTree& tree,
                                       const nginx::PrometheusScrape& prom, const waf::Status& waf,
                                       const geoip::Status& geo);

}  // namespace gatewarden::health
