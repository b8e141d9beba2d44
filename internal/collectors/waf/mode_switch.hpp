#pragma once
// The agent's one write operation: switching the ModSecurity rule engine
// between "On" and "DetectionOnly" through a generated overlay file, validated
// by "nginx -t" and applied by "nginx -s reload".
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/collectors/waf/collector.hpp"
#include "internal/json/encode.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::waf {

inline constexpr const char* kWAFModeSchema = "quorix.gatewarden.waf.mode.v1";
// The generated overlay, in the directory the collector reads overlays from.
inline const std::string kOverlayPath = std::string(kOverlayDir) + "/10-quorix-waf-engine.before.conf";
inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";
// Bound of "nginx -s reload", which only signals the running master.
inline constexpr std::chrono::seconds kReloadTimeout{30};

struct ModeResult {
  std::map<std::string, json::Any> doc;
  int status = 200;
};
// Writes the overlay for mode ("On" or "DetectionOnly"), tests the nginx
// configuration and reloads; on success the document carries the mode that
// waf (the collector of the configured WAF) reads afterwards. When the test
// or the reload fails, the previous overlay comes back byte for byte with
// its modification time (or the file is removed when there was none), so the
// files keep naming the mode nginx runs; the answer says so ("rolledBack"
// after a failed reload, "rollbackError" when putting it back failed).
// Switches are serialised process-wide.
ModeResult applyWAFMode(const Collector& waf, const util::Context& ctx, const std::string& mode);

struct CommandResult {
  std::string output;  // stdout and stderr together, as written (not trimmed)
  util::Error err;     // "exit status N", "signal: killed", or the start failure
};
// Runs program to its end; killed when ctx ends.
CommandResult runCommand(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args);

// "on" -> "On"; "detect", "detectiononly", "detection-only" -> "DetectionOnly"
// (any letter case); anything else -> "".
std::string canonicalMode(const std::string& text);

// The overlay file's content for mode.
std::string overlayContent(const std::string& mode);

}  // namespace gatewarden::waf
