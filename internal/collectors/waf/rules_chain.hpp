#pragma once
// The ModSecurity rules nginx loads, followed the way ModSecurity reads
// them: each context's "modsecurity_rules_file" / "modsecurity_rules"
// directives (an inner context after those it inherits) and, inside them,
// the "Include" / "IncludeOptional" directives (relative to the including
// file, wildcards expanded in name order). The engine mode a context runs is
// the last "SecRuleEngine" reached that way. Every file is read at most
// once per walk and bounded in size, depth and count.
#include <string>
#include <tuple>
#include <vector>

#include "internal/collectors/waf/nginx_conf.hpp"
#include "internal/json/record.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::waf {

// A context whose engine mode differs from the one reported.
struct ModeContext {
  std::string context;
  std::string mode;  // "On", "Off", "DetectionOnly", or "unknown" (no SecRuleEngine reached)
  std::string file;
  int64_t line = 0;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("context", &ModeContext::context),
        json::field("mode", &ModeContext::mode),
        json::field("file", &ModeContext::file),
        json::field("line", &ModeContext::line),
    };
  }
};

// A step a blocking edge needs that this one lacks.
struct MissingStep {
  std::string step;  // "modsecurity_on", "crs_include" or "engine_on"
  std::string message;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("step", &MissingStep::step),
        json::field("message", &MissingStep::message),
    };
  }
};

// What the running configuration loads for ModSecurity.
struct RulesStatus {
  std::vector<std::string> modsecurityOn;  // contexts where ModSecurity is switched on
  bool crsIncluded = false;                // a CRS rule file is reached
  std::vector<std::string> files;          // ModSecurity files reached, in reading order
  std::vector<ModeContext> modeContexts;   // contexts that run another mode
  std::vector<MissingStep> missing;        // filled by the collector
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("modsecurityOn", &RulesStatus::modsecurityOn),
        json::field("crsIncluded", &RulesStatus::crsIncluded),
        json::field("files", &RulesStatus::files),
        json::field("modeContexts", &RulesStatus::modeContexts, json::OmitEmpty),
        json::field("missing", &RulesStatus::missing, json::OmitEmpty),
    };
  }
};

struct EffectiveRules {
  RulesStatus status;
  // The mode of the main context (the first one with ModSecurity on and
  // rules, else the first with rules); "" when no SecRuleEngine is reached.
  std::string mode;
  // Whose change time tells a change nginx has not loaded: the files
  // reached and the nginx files that hold ModSecurity directives. (A file
  // added to a wildcard's directory is among the files reached.)
  std::vector<std::string> watched;
  std::vector<model::ErrorItem> errors;  // "waf.rules": unreadable or missing includes
};

inline constexpr int kMaxRulesDepth = 16;
inline constexpr size_t kMaxRulesFiles = 10000;
inline constexpr size_t kMaxModeContexts = 100;

// crsRulesPath: the CRS rules directory in effect; a file below it (or the
// CRS's blocking evaluation file anywhere) counts as the CRS.
EffectiveRules followRules(const NginxConfView& conf, const std::string& crsRulesPath);

}  // namespace gatewarden::waf
