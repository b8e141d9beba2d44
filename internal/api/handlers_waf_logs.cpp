#include "internal/api/handlers_waf_logs.hpp"

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "internal/api/params.hpp"
#include "internal/api/range_params.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_page.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/logs/overview.hpp"
#include "internal/collectors/logs/timeline.hpp"
#include "internal/collectors/waf/blocking.hpp"
#include "internal/collectors/waf/collector.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/json/any.hpp"
#include "internal/snapshot/shared_runs.hpp"
#include "internal/util/ip.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {

logs::AuditLog auditLog(const App& app, const std::optional<logs::LogRange>& range = std::nullopt) {
  logs::AuditLog log(app.Config.Logs.WAFAuditLogAnalytics, app.Config.GeoIP);
  if (range) log.setRange(*range);
  return log;
}

int64_t auditLimit(const App& app, const Request& r) {
  return limitParam(r, app.Config.Logs.WAFAuditLogAnalytics.RecentLimit);
}

std::string param(const Request& r, const char* name) { return std::string(util::TrimSpace(r.Query(name))); }

// The request's filter into *f, or a 400 answer and false.
bool readFilter(const Request& r, Response& w, logs::EventFilter* f) {
  const std::string why = filterError(r);
  if (!why.empty()) {
    writeError(w, 400, why);
    return false;
  }
  *f = filterFromRequest(r);
  return true;
}

// Answers with a large document, freeing it while the answer goes out.
template <class T>
void writeLarge(Response& w, T doc) {
  auto held = std::make_shared<const T>(std::move(doc));
  writeJSON(w, 200, *held);
  w.dispose = std::move(held);
}

// read() on another thread while the WAF status is read here (shared with
// the concurrent requests that need it, such as the overview's); both
// results. Without a thread to be had, one after the other.
template <class Read>
auto besideWAFStatus(const App& app, const Request& r, Read read) {
  std::future<decltype(read())> result;
  try {
    result = std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    result = std::async(std::launch::deferred, read);
  }
  auto status = snapshot::wafStatusShared(app.Config, r.ctx);
  return std::pair{result.get(), std::move(status)};
}

waf::BlockingVerdict judge(const waf::Status& st, const logs::WAFAuditSummary& s) {
  return waf::judgeBlocking(st.mode, s.blockingNotEffective, st.enabled, st.crs.configured, st.ModePending());
}

// The audit summary with the WAF dashboard's blocking verdict after its own
// fields, for a page that shows both without asking for the dashboard.
struct SummaryWithVerdict {
  logs::WAFAuditSummary summary;
  std::string blockingStatus;
  bool blockingDriftWarning = false;
  std::optional<logs::RangeEcho> verdictSince;  // the verdict's own range (verdictSince=switch)
  static constexpr auto jsonFields() {
    using S = SummaryWithVerdict;
    return std::tuple{json::embed(&S::summary), json::field("blockingStatus", &S::blockingStatus),
                      json::field("blockingDriftWarning", &S::blockingDriftWarning),
                      json::field("verdictSince", &S::verdictSince, json::OmitEmpty)};
  }
};

// A page of the audit log, as events or as incident cards: its size, offset
// and filter from the request.
template <class Page>
void auditPaged(const App& app, const Request& r, Response& w,
                Page (logs::AuditLog::*read)(const util::Context&, int64_t, int64_t, const logs::EventFilter&) const) {
  const int64_t limit = auditLimit(app, r);
  const int64_t offset = offsetParam(r);
  logs::EventFilter filter;
  if (!readFilter(r, w, &filter)) return;
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, true, &range)) return;
  writeLarge(w, (auditLog(app, range).*read)(r.ctx, limit, offset, filter));
}

}  // namespace

logs::EventFilter filterFromRequest(const Request& r) {
  logs::EventFilter f;
  // Any spelling of an address takes its events (which carry its canonical text).
  f.ip = util::CanonicalIP(param(r, "ip"));
  f.country = param(r, "country");
  f.asn = param(r, "asn");
  f.action = param(r, "action");
  f.ruleID = param(r, "ruleId");
  f.category = param(r, "category");
  f.severity = param(r, "severity");
  f.status = param(r, "status");
  f.query = param(r, "q");
  f.rulesOnly = switchParam(r, "rulesOnly").value_or(false);
  return f;
}

std::string filterError(const Request& r) {
  return switchParam(r, "rulesOnly").has_value() ? "" : "rulesOnly must be true or false";
}

void serveWAFAuditRecent(const App& app, const Request& r, Response& w) {
  auditPaged(app, r, w, &logs::AuditLog::page);
}

void serveWAFAuditPage(const App& app, const Request& r, Response& w) {
  auditPaged(app, r, w, &logs::AuditLog::page);
}

void serveWAFAuditSummary(const App& app, const Request& r, Response& w) {
  const bool recent = wantRecent(r);
  const int64_t limit = auditLimit(app, r);
  logs::EventFilter filter;
  if (!readFilter(r, w, &filter)) return;
  const std::optional<bool> verdict = switchParam(r, "verdict");
  if (!verdict) {
    writeError(w, 400, "verdict must be true or false");
    return;
  }
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, true, &range)) return;
  if (!*verdict) {
    writeLarge(w, auditLog(app, range).summary(r.ctx, recent, limit, filter));
    return;
  }
  std::optional<logs::LogRange> verdictRange;
  if (!readVerdictSince(app, r, w, &verdictRange)) return;
  auto [summary, status] =
      besideWAFStatus(app, r, [&] { return auditLog(app, range).summary(r.ctx, recent, limit, filter); });
  waf::BlockingVerdict v = judge(*status, summary);
  if (verdictRange) v = judge(*status, auditLog(app, verdictRange).summary(r.ctx, false, limit, filter));
  SummaryWithVerdict out{std::move(summary), v.status, v.drift};
  if (verdictRange) out.verdictSince = logs::echoRange(*verdictRange);
  writeLarge(w, std::move(out));
}

void serveWAFIncidentsPage(const App& app, const Request& r, Response& w) {
  auditPaged(app, r, w, &logs::AuditLog::incidentPage);
}

void serveWAFTimeline(const App& app, const Request& r, Response& w) {
  const std::string bucket = param(r, "bucket");
  const int64_t limit = auditLimit(app, r);
  logs::EventFilter filter;
  if (!readFilter(r, w, &filter)) return;
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, true, &range)) return;
  writeJSON(w, 200, auditLog(app, range).timeline(r.ctx, limit, bucket, filter));
}

void serveLogsOverview(const App& app, const Request& r, Response& w) {
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, true, &range)) return;
  writeJSON(w, 200, logs::readOverview(r.ctx, app.Config.Logs, app.Config.GeoIP, range));
}

void serveWAFDashboard(const App& app, const Request& r, Response& w) {
  // The status and the summary are read side by side; each is shared with
  // the concurrent requests that need it (the overview, another dashboard).
  logs::EventFilter filter;
  if (!readFilter(r, w, &filter)) return;
  const bool recent = wantRecent(r);
  const int64_t limit = auditLimit(app, r);
  std::optional<logs::LogRange> range;
  if (!readRange(app, r, w, true, &range)) return;
  std::optional<logs::LogRange> verdictRange;
  if (!readVerdictSince(app, r, w, &verdictRange)) return;
  // A ranged dashboard reads its own range; the window's summary is shared
  // with the concurrent requests that need it.
  const auto [held, status] = besideWAFStatus(app, r, [&] {
    if (range) return std::make_shared<const logs::WAFAuditSummary>(auditLog(app, range).summary(r.ctx, recent, limit, filter));
    return snapshot::auditSummaryShared(app.Config, r.ctx, recent, limit, filter);
  });
  const waf::Status& st = *status;
  const logs::WAFAuditSummary& s = *held;
  waf::BlockingVerdict v = judge(st, s);
  if (verdictRange) {
    // The verdict since the last switch: the events of the mode now in
    // force, not the drift of an earlier one still in the window.
    v = judge(st, auditLog(app, verdictRange).summary(r.ctx, false, limit, filter));
  }

  std::map<std::string, json::Any> window{
      {"eventsAnalyzed", s.eventsAnalyzed},
      {"detected", s.detected},
      {"blocked", s.blocked},
      {"blockingNotEffective", s.blockingNotEffective},
      {"totalRules", s.totalRules},
      {"blockingEffective", v.effective},
      {"blockingReady", v.ready},
  };
  json::Any recentIncidents;  // null when the summary holds no events
  if (!s.recent.empty()) recentIncidents = json::Any(s.recent);
  std::map<std::string, json::Any> doc{
      {"schema", "quorix.gatewarden.waf.dashboard.v1"},
      {"status", st.DashboardBase()},
      {"mode", st.mode},
      {"enabled", st.enabled},
      {"filters", filter},
      {"window", std::move(window)},
      {"crsSetupWarning", s.crsSetupWarning},
      {"blockingReady", v.ready},
      {"blockingEffective", v.effective},
      {"blockingDriftWarning", v.drift},
      {"blockingStatus", v.status},
      {"topRules", s.topRules},
      {"topAttackTypes", s.topAttackTypes},
      {"topCountries", s.countries},
      {"topAsn", s.asn},
      {"topClientIps", s.topClientIps},
      {"topUris", s.topUris},
      {"recentIncidents", std::move(recentIncidents)},
  };
  if (st.ModePending()) doc["modePending"] = true;
  if (range) {
    doc["range"] = json::Any(s.range);
    doc["coverage"] = json::Any(s.coverage);
  }
  if (verdictRange) doc["verdictSince"] = json::Any(logs::echoRange(*verdictRange));
  writeJSON(w, 200, doc);
}

}  // namespace gatewarden::api
