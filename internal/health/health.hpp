#pragma once
// The component checks of the health document: whether each data source of
// the agent is usable, with the first error its collector reported. No I/O.
#include <vector>

#include "internal/model/model.hpp"
#include "internal/snapshot/record.hpp"

namespace gatewarden::health {

// Five checks, in this order: nginx_api, nginx_status_tree,
// nginx_prometheus, waf, geoip; then nginx_stub_status when that page is
// configured. Each is "ok" or "unknown"; an nginx source switched off in the
// settings is "not_configured".
std::vector<model::HealthCheck> Checks(const snapshot::Snapshot& s);

}  // namespace gatewarden::health
