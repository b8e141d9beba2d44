#pragma once
// Inspects the local ModSecurity installation behind nginx on demand: module,
// main configuration, engine mode (with the generated overlays), Core Rule Set
// and audit log. Nothing is cached; every Collect reads the files afresh and
// runs the nginx configuration dump (or reuses it, see configDumpMaxAge).
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/waf/config_dump.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::waf {

// Where the engine-mode switch writes its overlay, and the files the
// collector consults for it.
inline constexpr const char* kOverlayDir = "/var/lib/gatewarden/generated/waf";

// Read limits: the main configuration and each overlay, and each CRS
// version candidate.
inline constexpr int64_t kConfigReadLimit = 1048576;
inline constexpr int64_t kVersionReadLimit = 524288;

class Collector {
 public:
  // auditReadFormat: the format setting the agent reads the audit log with
  // (the logs section's); with "native" or "auto" a configuration that
  // writes ModSecurity's native log reports the format "native".
  explicit Collector(config::WAFConfig cfg, std::string auditReadFormat = {})
      : cfg_(std::move(cfg)), auditReadFormat_(std::move(auditReadFormat)) {}
  Status Collect(const util::Context& ctx) const;
  const config::WAFConfig& Config() const { return cfg_; }

 private:
  config::WAFConfig cfg_;
  std::string auditReadFormat_;
};

Collector New(const config::WAFConfig& cfg, const std::string& auditReadFormat = {});

// The audit log format a ModSecurity configuration text sets: "JSON" for
// "SecAuditLogFormat JSON" (any case, one blank); with readsNative, "native"
// for "SecAuditLogFormat Native" or no such directive (ModSecurity's
// default); else "".
std::string auditLogFormat(std::string_view configText, bool readsNative);

// Fills every empty path of cfg with its distribution default.
config::WAFConfig normalize(config::WAFConfig cfg);

// Engine mode named by the first recognised SecRuleEngine line: "On", "Off",
// "DetectionOnly", or "unknown".
std::string parseEngine(std::string_view text);

// Engine mode of the last overlay file (in name order) matching pattern that
// names one; "unknown" when none does.
std::string parseEngineOverlay(const std::string& pattern);

// CRS release ("x.y.z") found in the rule files, change log or setup example
// reachable from paths, or "unknown".
std::string detectVersion(const std::vector<std::string>& paths);

// Helpers shared by the CRS detection.
// Names matching a shell pattern, in ascending byte order; leading dots are
// matched by wildcards. A pattern error gives no names.
std::vector<std::string> globSorted(const std::string& pattern);
// Whether a path holds a wildcard character of such a pattern.
inline bool hasWildcard(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }
// Lexical clean of a slash-separated path ("a//b/../c" -> "a/c").
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view dir, std::string_view name);

// Fills the CRS record (paths, existence, count, version, configured).
CRSStatus collectCRS(const config::WAFConfig& normalized);

}  // namespace gatewarden::waf
