#pragma once
// The alert rules: one snapshot of the edge and the configured thresholds in,
// the ordered list of alerts out. Keeps no state and does no I/O.
#include <vector>

#include "internal/config/config.hpp"
#include "internal/model/model.hpp"
#include "internal/snapshot/record.hpp"

namespace gatewarden::alerts {

// Every rule is evaluated once, in its fixed order; each one that holds
// appends one alert. Reads the collectors' records of s (only Available of
// the Prometheus scrape) and which of them are switched off; a source that
// is switched off raises no alert. s's alerts and status are not read.
std::vector<model::Alert> Generate(const config::Config& cfg, const snapshot::Snapshot& s);

}  // namespace gatewarden::alerts
