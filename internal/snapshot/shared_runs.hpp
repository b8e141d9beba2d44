#pragma once
// The collections that concurrent requests share: a request that needs one
// while another request with the same settings is already running it waits
// for that run's result instead of starting its own (util/single_flight.hpp).
// Nothing is kept once a run has ended: a request that comes after it runs
// afresh. A request whose context ends stops waiting and gets what its own
// ended context yields, as it would alone.
//
// Requests share by the settings object they read (the agent's one) and, for
// the audit summary, by its parameters.
#include <cstdint>
#include <memory>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/config/config.hpp"
#include "internal/snapshot/record.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::snapshot {

// The whole picture (snapshot::collect).
std::shared_ptr<const Snapshot> collectShared(const config::Config& cfg, const util::Context& ctx);

// The WAF status: its files and the `nginx -T` dump.
std::shared_ptr<const waf::Status> wafStatusShared(const config::Config& cfg, const util::Context& ctx);

// The audit log summary. Filtered summaries are not shared (each runs on its
// own). geo: GeoIP answers the run may use and fill (the caller's other
// window's); the run holds it until it ends.
std::shared_ptr<const logs::WAFAuditSummary> auditSummaryShared(const config::Config& cfg, const util::Context& ctx,
                                                                bool recent, int64_t limit,
                                                                const logs::EventFilter& filter,
                                                                std::shared_ptr<geoip::GeoCache> geo = nullptr);

// Requests that come after this run every collection afresh, even where a
// run is still under way, and the next WAF status runs "nginx -T" again: for
// after a change to what the collectors read (the WAF mode switch).
void forgetSharedRuns();

}  // namespace gatewarden::snapshot
