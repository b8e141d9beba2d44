#include "internal/api/handlers_waf.hpp"

#include <map>
#include <string>

#include "internal/api/origin_policy.hpp"
#include "internal/collectors/waf/collector.hpp"
#include "internal/api/params.hpp"
#include "internal/collectors/waf/mode_journal.hpp"
#include "internal/collectors/waf/mode_switch.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/json/parse.hpp"
#include "internal/snapshot/shared_runs.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {

// The WAF as the configuration describes it, read with the audit format of
// the logs section.
waf::Collector wafCollector(const App& app) {
  return waf::New(app.Config.WAF, app.Config.Logs.WAFAuditLogAnalytics.Format);
}

}  // namespace

void serveWAFStatus(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, *snapshot::wafStatusShared(app.Config, r.ctx));
}

void serveWAFSummary(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, snapshot::wafStatusShared(app.Config, r.ctx)->Summary());
}

void serveWAFMode(const App& app, const Request& r, Response& w) {
  if (r.method != "POST") {
    waf::Status st = wafCollector(app).Collect(r.ctx);
    waf::recordObservedMode(app.Config.Server.StateDir, st);
    std::map<std::string, json::Any> doc{
        {"enabled", st.enabled},
        {"mode", st.mode},
        {"overlayPath", waf::kOverlayPath},
        {"schema", std::string(waf::kWAFModeSchema)},
        {"writable", !app.Config.Server.ReadOnly},
    };
    // The mode above is what the files say; nginx has not loaded it yet.
    if (st.ModePending()) doc["modePending"] = true;
    writeJSON(w, 200, doc);
    return;
  }
  if (app.Config.Server.ReadOnly) {
    writeError(w, 405, "read-only API");
    return;
  }
  // The router has already refused a Host that is not ours; a request
  // without one, or a browser request made for another site, must not
  // switch anything either.
  if (!r.HasHeader("Host") || crossSiteRequest(r) || !hostAccepted(app, r)) {
    writeError(w, 403, kCrossOriginRefused);
    return;
  }

  std::string bodyMode;
  auto parsed = json::Parse(r.body, json::NumberMode::Float64);
  if (!parsed.err) {
    if (const json::Value* m = parsed.value.find("mode"); m != nullptr && m->is_string()) bodyMode = m->as_string();
  }
  std::string requested = std::string(util::TrimSpace(r.Query("mode")));
  if (requested.empty()) requested = bodyMode;
  std::string mode = waf::canonicalMode(requested);
  if (mode.empty()) {
    writeError(w, 400, "mode must be On or DetectionOnly");
    return;
  }
  waf::ModeResult res = waf::applyWAFMode(wafCollector(app), r.ctx, mode);
  if (res.status == 200) {
    if (auto journal = waf::ModeJournal::InStateDir(app.Config.Server.StateDir)) {
      if (auto err = journal->Append({std::chrono::system_clock::now(), mode, "", "agent"}))
        res.doc["journalError"] = *err;
    }
  }
  // A read that began before the switch may have seen the old mode: reads
  // after this answer start afresh rather than share it.
  snapshot::forgetSharedRuns();
  writeJSON(w, res.status, res.doc);
}

void serveWAFModeHistory(const App& app, const Request& r, Response& w) {
  waf::ModeHistory doc;
  if (auto journal = waf::ModeJournal::InStateDir(app.Config.Server.StateDir)) {
    doc.journal = journal->path();
    doc.entries = journal->Read(static_cast<size_t>(limitParam(r, 100)), &doc.skippedLines);
  }
  writeJSON(w, 200, doc);
}

}  // namespace gatewarden::api
