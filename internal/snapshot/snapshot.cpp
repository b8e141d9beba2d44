/*
 * kTable lists each collector with its name, lane, switched-on test and collect function. collect
 * records one CollectorRun per entry in table order, then runs the WAF and Logs lanes beside the
 * Request lane, which runs on the caller's thread. It waits for both, then derives alerts and the
 * overall status. Shared gives the access and audit log runs one GeoIP cache per snapshot. Each
 * s.Collectors index matches its kTable index.
 */
#include "internal/snapshot/snapshot.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/alerts/alerts.hpp"
#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/snapshot/shared_runs.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::snapshot {

namespace {

// Starts fn on a thread of its own; where no thread can be had, it runs when
// its result is asked for (the collection is then sequential, not lost).
template <typename Fn>
auto aside(Fn fn) -> std::future<decltype(fn())> {
  // Launching an async thread throws system_error when no thread can be started; the deferred form
  // runs fn inside get().
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

bool always(const config::Config&) { return true; }

// Unlike the other nginx sources, which only check SourceOff, a blank stub URL also counts as
// switched off.
bool stubConfigured(const config::Config& cfg) {
  const std::string& url = cfg.Nginx.StubStatusURL;
  return !util::TrimSpace(url).empty() && !config::SourceOff(url);
}

// Points at shared.geo, so GeoIP lookups are cached for the whole snapshot.
logs::AccessLog accessLog(const config::Config& cfg, Shared& shared) {
  return logs::AccessLog(cfg.Logs.AccessLogAnalytics, cfg.GeoIP, &shared.geo);
}

const std::vector<Collector> kTable = {
    {kNginxAPI, Lane::Request, [](const config::Config& c) { return !config::SourceOff(c.Nginx.StatusURL); },
     [](const config::Config& c, const util::Context& ctx, Shared&, Snapshot& s) {
       s.Live = nginx::New(c.Nginx).CollectLive(ctx);
       return s.Live.Available && s.Live.Errors.empty();
     }},
    {kNginxStatusTree, Lane::Request, [](const config::Config& c) { return !config::SourceOff(c.Nginx.StatusTreeURL); },
     [](const config::Config& c, const util::Context& ctx, Shared&, Snapshot& s) {
       s.StatusTree = nginx::New(c.Nginx).CollectStatusTree(ctx);
       return s.StatusTree.Available && s.StatusTree.Errors.empty();
     }},
    {kNginxPrometheus, Lane::Request, [](const config::Config& c) { return !config::SourceOff(c.Nginx.MetricsURL); },
     [](const config::Config& c, const util::Context& ctx, Shared&, Snapshot& s) {
       s.Prometheus = nginx::New(c.Nginx).CollectPrometheus(ctx);
       return s.Prometheus.Available && s.Prometheus.Errors.empty();
     }},
    {kNginxStubStatus, Lane::Request, stubConfigured,
     [](const config::Config& c, const util::Context& ctx, Shared&, Snapshot& s) {
       // Assigned only when this collector runs, so StubStatus stays empty otherwise; after the
       // assignment the dereference is valid.
       s.StubStatus = nginx::New(c.Nginx).CollectStubStatus(ctx);
       return s.StubStatus->Available && s.StubStatus->Errors.empty();
     }},
    {kWAF, Lane::WAF, always,
     [](const config::Config& c, const util::Context& ctx, Shared&, Snapshot& s) {
       s.WAF = *wafStatusShared(c, ctx);
       return s.WAF.errors.empty();
     }},
    {kGeoIP, Lane::Request, always,
     [](const config::Config& c, const util::Context&, Shared&, Snapshot& s) {
       s.GeoIP = geoip::New(c.GeoIP).Collect();  // file probes only
       return s.GeoIP.errors.empty();
     }},
    {kAccessLog, Lane::Logs, always,
     [](const config::Config& c, const util::Context& ctx, Shared& shared, Snapshot& s) {
       s.Logs.nginx = accessLog(c, shared).summary(ctx, false, c.Logs.AccessLogAnalytics.RecentLimit);
       return s.Logs.nginx.file.errors.empty();
     }},
    {kAuditLog, Lane::Logs, always,
     [](const config::Config& c, const util::Context& ctx, Shared& shared, Snapshot& s) {
       // The aliasing constructor owns the Shared object but points at its geo member. A shared
       // audit run that outlives this collect therefore keeps the cache alive. shared_from_this
       // needs Shared to be held by a shared_ptr, which collect provides.
       s.Logs.waf = *auditSummaryShared(c, ctx, false, c.Logs.WAFAuditLogAnalytics.RecentLimit, logs::EventFilter{},
                                        std::shared_ptr<geoip::GeoCache>(shared.shared_from_this(), &shared.geo));
       return s.Logs.waf.file.errors.empty();
     }},
};

// Runs the configured collectors of one lane in table order, each recorded
// in its own element of s.Collectors (lanes touch distinct records).
void runLane(Lane lane, const config::Config& cfg, const util::Context& ctx, Shared& shared, Snapshot& s) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const Collector& c = kTable[i];
    CollectorRun& run = s.Collectors[i];
    // An ended context leaves every later collector of the lane with started false.
    if (c.lane != lane || !run.configured || ctx.Done()) continue;
    const auto start = std::chrono::steady_clock::now();
    run.started = true;
    run.success = c.collect(cfg, ctx, shared, s);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

}  // namespace

const std::vector<Collector>& Collectors() { return kTable; }

Snapshot collect(const config::Config& cfg, const util::Context& ctx) {
  Snapshot s;
  s.Collectors.reserve(kTable.size());
  // Every record exists before the lanes start, so the threads never reallocate s.Collectors, and
  // each writes only its own index.
  for (const Collector& c : kTable) s.Collectors.push_back(CollectorRun{std::string(c.name), c.configured(cfg)});
  auto shared = std::make_shared<Shared>();
  // The lanes share nothing but the snapshot's distinct members: the WAF and
  // the log windows are read beside nginx's endpoints, so a scrape costs the
  // slowest lane rather than the sum.
  auto wafLane = aside([&] { runLane(Lane::WAF, cfg, ctx, *shared, s); });
  auto logLane = aside([&] { runLane(Lane::Logs, cfg, ctx, *shared, s); });
  runLane(Lane::Request, cfg, ctx, *shared, s);
  // Both get() calls must come before return, since the lanes hold references to s, cfg and ctx;
  // get() also rethrows a lane's exception.
  wafLane.get();
  logLane.get();
  s.Alerts = alerts::Generate(cfg, s);
  s.Status = overallStatus(s.Alerts);
  return s;
}

// The first critical alert returns at once; severities "warning" and "info" give "warning", and
// only unknown or "info" severities give "ok".
std::string overallStatus(const std::vector<model::Alert>& alerts) {
  std::string status = "ok";
  for (const auto& a : alerts) {
    if (a.severity == "critical") return "critical";
    if (a.severity == "warning") status = "warning";
  }
  return status;
}

}  // namespace gatewarden::snapshot
