#include "internal/collectors/waf/mode_switch.hpp"

#include <mutex>
#include <optional>

#include "internal/collectors/waf/workers.hpp"
#include "internal/util/files.hpp"
#include "internal/util/run.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::waf {

namespace {

// Serialises mode switches: a rollback must never undo or remove an overlay
// that another request has just validated.
std::mutex switchMu;

// The overlay's temporary name while it is written matches neither the
// overlay pattern "*.before.conf" nor "*.conf", so neither nginx nor the
// collector can pick it up half-written.
constexpr const char* kOverlayTempPrefix = ".gatewarden-overlay-";

// An overlay as it was before a switch: its bytes and its times; nullopt
// when it was missing or unreadable.
using Saved = util::WholeFile;
std::optional<Saved> readWhole(const std::string& path) {
  util::WholeFile f = util::ReadWholeFile(path);
  if (f.err != 0) return std::nullopt;
  return f;
}

std::map<std::string, json::Any> errorDoc(const std::string& msg) { return {{"error", msg}}; }

}  // namespace

std::string canonicalMode(const std::string& text) {
  std::string l = util::ToLowerASCII(text);
  if (l == "on") return "On";
  if (l == "detect" || l == "detectiononly" || l == "detection-only") return "DetectionOnly";
  return "";
}

std::string overlayContent(const std::string& mode) {
  return "# Quorix GateWarden generated WAF engine mode overlay.\n"
         "# Managed by GateWarden Agent API after nginx -t validation.\n"
         "\n"
         "SecRuleEngine " +
         mode + "\n";
}

namespace {

// Puts the overlay back as it was before the switch: the same bytes and the
// same modification time (so that it does not look newer than the running
// nginx workers that loaded it), or no file when there was none.
// Its change time moves all the same: it is noted, so that the file does
// not count as a change the running nginx has missed.
util::Error restoreOverlay(const std::string& path, const std::optional<Saved>& previous) {
  util::Error err;
  if (previous) {
    const timespec times[2] = {previous->atime, previous->mtime};
    err = util::WriteFileAtomic(path, previous->bytes, {.times = times, .tempPrefix = kOverlayTempPrefix});
  } else {
    err = util::RemoveFileSynced(path);
  }
  if (!err && previous) noteRestored(path);
  return err;
}

}  // namespace

CommandResult runCommand(const util::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) {
  // The switch runs one command at a time under its lock and does not queue
  // behind the reads' child processes: an operator changing the mode during
  // a storm of requests is served at once.
  auto run = util::Run(ctx, program, args, {.urgent = true});
  return CommandResult{std::move(run.raw), std::move(run.err)};
}

ModeResult applyWAFMode(const Collector& waf, const util::Context& ctx, const std::string& mode) {
  const std::string path = kOverlayPath;
  CommandResult test;
  CommandResult reload;
  {
    std::lock_guard<std::mutex> lock(switchMu);
    // A request whose client left while it waited for the lock changes nothing.
    if (ctx.Done()) return {errorDoc(ctx.Err()), 500};

    std::optional<Saved> previous = readWhole(path);
    if (auto err = util::MkdirAll(util::ParentDir(path), 0755)) return {errorDoc(*err), 500};
    if (auto err = util::WriteFileAtomic(path, overlayContent(mode), {.tempPrefix = kOverlayTempPrefix}))
      return {errorDoc(*err), 500};

    test = runCommand(ctx, kNginxProgram, {"-t"});
    if (test.err) {
      std::map<std::string, json::Any> doc{{"applied", false},
                                           {"error", *test.err},
                                           {"nginxTestOutput", test.output},
                                           {"requestedMode", mode},
                                           {"schema", std::string(kWAFModeSchema)},
                                           {"validated", false}};
      if (auto err = restoreOverlay(path, previous)) doc["rollbackError"] = *err;
      return {std::move(doc), 500};
    }

    // Once the configuration is validated the reload runs to its end even
    // when the client leaves: killing "nginx -s reload" half-way would leave
    // it unknown whether nginx got the signal, and so whether the overlay
    // may be rolled back.
    reload = runCommand(util::Context::Background().WithTimeout(kReloadTimeout), kNginxProgram, {"-s", "reload"});
    if (reload.err) {
      // nginx runs the configuration it had: so must the files say, or the
      // status would report a mode the edge does not run.
      std::map<std::string, json::Any> doc{{"applied", false},
                                           {"error", *reload.err},
                                           {"nginxReloadOutput", reload.output},
                                           {"nginxTestOutput", test.output},
                                           {"requestedMode", mode},
                                           {"schema", std::string(kWAFModeSchema)},
                                           {"validated", true}};
      util::Error rollback = restoreOverlay(path, previous);
      doc["rolledBack"] = !rollback;
      if (rollback) doc["rollbackError"] = *rollback;
      return {std::move(doc), 500};
    }
  }

  Status st = waf.Collect(ctx);
  return {{{"applied", true},
           {"enabled", st.enabled},
           {"mode", st.mode},
           {"nginxReloadOutput", reload.output},
           {"nginxTestOutput", test.output},
           {"overlayPath", path},
           {"requestedMode", mode},
           {"schema", std::string(kWAFModeSchema)},
           {"validated", true}},
          200};
}

}  // namespace gatewarden::waf
