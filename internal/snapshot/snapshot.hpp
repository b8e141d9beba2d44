#pragma once
// Collecting the whole picture (record.hpp) from one table of collectors.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/config/config.hpp"
#include "internal/model/model.hpp"
#include "internal/snapshot/record.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::snapshot {

// Where a collector runs: on the request's own thread, or on a lane of its
// own beside it. Collectors of one lane run one after the other, in table
// order; lanes run side by side.
enum class Lane { Request, WAF, Logs };

// What the collectors of one request share (the log windows' GeoIP answers:
// a client found in both logs is looked up once). Held by shared pointer: a
// run shared with other requests keeps it while it goes on.
struct Shared : std::enable_shared_from_this<Shared> {
  geoip::GeoCache geo;
};

// One source of the picture: its name, whether the settings switch it on,
// and its collect call, bound to the request's context, which fills its
// record in the snapshot and tells whether the run succeeded (its record
// carries no error).
struct Collector {
  std::string_view name;
  Lane lane;
  bool (*configured)(const config::Config& cfg);
  bool (*collect)(const config::Config& cfg, const util::Context& ctx, Shared& shared, Snapshot& s);
};

// The table, in order: nginx's telemetry document, status tree, Prometheus
// text and stub_status page, then GeoIP's file probes on the request's
// thread; the WAF (its files and `nginx -T`) on a lane of its own; the access
// and audit log windows on a third. The WAF status and the audit summary are
// shared with concurrent requests that need them too (shared_runs.hpp).
const std::vector<Collector>& Collectors();

// Runs every configured collector of the table from copies of cfg's
// sections, bound to ctx (the request's), records each run (name, whether it
// was configured and started, success, duration), then the alerts and the
// overall status. Never fails: problems stay inside the records. Once ctx
// has ended (the client went away) no further collector is started and its
// record stays empty.
Snapshot collect(const config::Config& cfg, const util::Context& ctx);

// The worst severity among the alerts: any "critical" wins, else any
// "warning", else "ok" ("info" counts as ok).
std::string overallStatus(const std::vector<model::Alert>& alerts);

}  // namespace gatewarden::snapshot
