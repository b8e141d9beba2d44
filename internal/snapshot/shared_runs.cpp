/*
 * Three process-wide SingleFlight groups let concurrent requests share a snapshot, a WAF status or
 * an audit summary. Each is created on first use as a function-local static. Runs are keyed by the
 * address of the settings object, with recent and limit added for summaries. share asks its group
 * first and otherwise runs fn itself. forgetSharedRuns clears all three groups and the nginx -T
 * memory.
 */
#include "internal/snapshot/shared_runs.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/waf/mode_journal.hpp"
#include "internal/collectors/waf/collector.hpp"
#include "internal/snapshot/snapshot.hpp"
#include "internal/util/single_flight.hpp"

namespace gatewarden::snapshot {

namespace {

util::SingleFlight<Snapshot>& snapshots() {
  static util::SingleFlight<Snapshot> g;
  return g;
}

util::SingleFlight<waf::Status>& wafStatuses() {
  static util::SingleFlight<waf::Status> g;
  return g;
}

util::SingleFlight<logs::WAFAuditSummary>& auditSummaries() {
  static util::SingleFlight<logs::WAFAuditSummary> g;
  return g;
}

// The settings object the requests read: one per agent, alive while any of
// its requests runs.
std::string settingsKey(const config::Config& cfg) {
  // The object's address as text, so requests reading the same settings object get the same key.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&cfg));
  return buf;
}

// fn's result shared with the concurrent callers of key; a caller whose
// context ended first calls fn on that ended context itself (the collectors
// start nothing then, and the record says what was cut).
template <class R, class Fn>
std::shared_ptr<const R> share(util::SingleFlight<R>& group, const util::Context& ctx, const std::string& key,
                               const Fn& fn) {
  // The fallback builds a fresh, unshared result that belongs to this caller alone.
  if (auto shared = group.Do(ctx, key, fn)) return shared;
  return std::make_shared<const R>(fn(ctx));
}

}  // namespace

std::shared_ptr<const Snapshot> collectShared(const config::Config& cfg, const util::Context& ctx) {
  return share(snapshots(), ctx, settingsKey(cfg), [&cfg](const util::Context& run) { return collect(cfg, run); });
}

std::shared_ptr<const waf::Status> wafStatusShared(const config::Config& cfg, const util::Context& ctx) {
  return share(wafStatuses(), ctx, settingsKey(cfg), [&cfg](const util::Context& run) {
    waf::Status st = waf::New(cfg.WAF, cfg.Logs.WAFAuditLogAnalytics.Format).Collect(run);
    // The observed mode is recorded once per shared run, not once per waiting request.
    waf::recordObservedMode(cfg.Server.StateDir, st);
    return st;
  });
}

std::shared_ptr<const logs::WAFAuditSummary> auditSummaryShared(const config::Config& cfg, const util::Context& ctx,
                                                                bool recent, int64_t limit,
                                                                const logs::EventFilter& filter,
                                                                std::shared_ptr<geoip::GeoCache> geo) {
  // filter and geo are captured by value, so a shared run keeps the GeoIP cache alive until it
  // ends.
  auto summarise = [&cfg, recent, limit, filter, geo](const util::Context& run) {
    return logs::AuditLog(cfg.Logs.WAFAuditLogAnalytics, cfg.GeoIP, geo.get()).summary(run, recent, limit, filter);
  };
  // The key carries no filter, so filtered runs bypass the group rather than mix their results.
  if (!filter.empty()) return std::make_shared<const logs::WAFAuditSummary>(summarise(ctx));
  // " recent " and " window " keep the two kinds apart even at equal limits.
  const std::string key = settingsKey(cfg) + (recent ? " recent " : " window ") + std::to_string(limit);
  return share(auditSummaries(), ctx, key, summarise);
}

void forgetSharedRuns() {
  snapshots().Forget();
  wafStatuses().Forget();
  auditSummaries().Forget();
  waf::forgetNginxT();
}

}  // namespace gatewarden::snapshot
