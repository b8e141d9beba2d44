/*
 * Turns a request's time parameters into log ranges. readRange hands from, to, last and since to
 * logs::parseLogRange with the current time. It reads the mode journal only when since is given.
 * readVerdictSince builds its range directly from lastModeSwitch. Both write the 400 answer
 * themselves, so a caller simply returns on false.
 */
#include "internal/api/range_params.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/collectors/waf/mode_journal.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

std::optional<double> lastModeSwitch(const App& app) {
  const auto journal = waf::ModeJournal::InStateDir(app.Config.Server.StateDir);
  if (!journal) return std::nullopt;
  const std::vector<waf::ModeChange> changes = journal->Read();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // Walking newest first, this skips the entry with an empty previous mode, which is the first
    // mode seen. It also skips entries whose previous mode equals the new one, since they record
    // no change.
    if (it->previous.empty() || it->previous == it->mode) continue;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(it->at.time_since_epoch()).count();
    // The time point becomes fractional epoch seconds, e.g. 2500000000 ns gives 2.5.
    return static_cast<double>(ns) / 1e9;
  }
  return std::nullopt;
}

namespace {

double nowSeconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // This clock has millisecond precision, while journal times keep nanoseconds.
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace

bool readRange(const App& app, const Request& r, Response& w, bool allowSince, std::optional<logs::LogRange>* range) {
  auto param = [&](const char* name) { return std::string(util::TrimSpace(r.Query(name))); };
  // When allowSince is false, since is blanked, so a since parameter is ignored rather than
  // refused.
  logs::LogRangeParams p{param("from"), param("to"), param("last"), allowSince ? param("since") : std::string()};
  std::optional<double> lastSwitch;
  // The journal is read only for since; without since, parseLogRange gets nullopt for the switch
  // time.
  if (!p.since.empty()) lastSwitch = lastModeSwitch(app);
  logs::LogRangeResult res = logs::parseLogRange(p, nowSeconds(), lastSwitch);
  // A failure is signalled by a non-empty badParam, which is echoed as "parameter" alongside the
  // parser's error text.
  if (!res.badParam.empty()) {
    writeError(w, 400, res.error, {{"parameter", res.badParam}});
    return false;
  }
  *range = res.range;
  return true;
}

bool readVerdictSince(const App& app, const Request& r, Response& w, std::optional<logs::LogRange>* range) {
  const std::string since(util::TrimSpace(r.Query("verdictSince")));
  // The range is reset first, so an unasked verdictSince leaves nullopt even if *range held a
  // value.
  range->reset();
  if (since.empty()) return true;
  if (since != "switch") {
    writeError(w, 400, "verdictSince must be \"switch\"", {{"parameter", "verdictSince"}});
    return false;
  }
  const std::optional<double> at = lastModeSwitch(app);
  if (!at) {
    writeError(w, 400, logs::kNoModeSwitch, {{"parameter", "verdictSince"}});
    return false;
  }
  // A switch stamped a little ahead of this clock still starts a range.
  *range = logs::LogRange{*at, std::max(*at, nowSeconds()), true};
  return true;
}

}  // namespace gatewarden::api
