#include "internal/snapshot/snapshot.hpp"

#include <future>
#include <system_error>
#include <utility>

#include "internal/alerts/alerts.hpp"
#include "internal/collectors/logs/collector.hpp"
#include "internal/collectors/waf/collector.hpp"

namespace gatewarden::snapshot {

namespace {

// Starts fn on a thread of its own; where no thread can be had, it runs when
// its result is asked for (the collection is then sequential, not lost).
template <typename Fn>
auto aside(Fn fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

}  // namespace

Snapshot collect(const config::Config& cfg, const util::Context& ctx) {
  Snapshot s;
  // The three sources share nothing: the WAF (its files and `nginx -T`) and
  // the log windows are read beside nginx's endpoints, so a scrape costs the
  // slowest of them rather than their sum. Each is bound to ctx and is not
  // started once it has ended.
  auto wafStatus = aside([&cfg, &ctx] { return ctx.Done() ? waf::Status{} : waf::New(cfg.WAF, cfg.Logs.WAFAuditLogAnalytics.Format).Collect(ctx); });
  auto logWindows = aside(
      [&cfg, &ctx] { return ctx.Done() ? logs::Overview{} : logs::New(cfg.Logs, cfg.GeoIP).Overview(ctx); });
  const nginx::Collector nc = nginx::New(cfg.Nginx);
  s.Live = nc.CollectLive(ctx);
  if (!ctx.Done()) s.StatusTree = nc.CollectStatusTree(ctx);
  if (!ctx.Done()) s.Prometheus = nc.CollectPrometheus(ctx);
  s.GeoIP = geoip::New(cfg.GeoIP).Collect();  // file probes only
  s.WAF = wafStatus.get();
  s.Logs = logWindows.get();
  s.Alerts = alerts::Generate(cfg, s.Live, s.StatusTree, s.Prometheus, s.WAF, s.GeoIP);
  s.Status = overallStatus(s.Alerts);
  return s;
}

std::string overallStatus(const std::vector<model::Alert>& alerts) {
  std::string status = "ok";
  for (const auto& a : alerts) {
    if (a.severity == "critical") return "critical";
    if (a.severity == "warning") status = "warning";
  }
  return status;
}

}  // namespace gatewarden::snapshot
