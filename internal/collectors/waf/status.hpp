#pragma once
// The WAF status record: the connector module, the ModSecurity main
// configuration, the engine mode, the Core Rule Set layout and the audit log.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/collectors/waf/rules_chain.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/record.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::waf {

inline constexpr const char* kStatusSchema = "quorix.gatewarden.waf.status.v1";
inline constexpr const char* kSummarySchema = "quorix.gatewarden.waf.summary.v1";
inline constexpr const char* kModuleName = "ngx_http_modsecurity_module";

struct Module {
  std::string name;
  bool loaded = false;
  std::string path;
  bool exists = false;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("name", &Module::name),
        json::field("loaded", &Module::loaded),
        json::field("path", &Module::path),
        json::field("exists", &Module::exists),
    };
  }
};

struct ConfigStatus {
  std::string main;
  bool exists = false;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("main", &ConfigStatus::main),
        json::field("exists", &ConfigStatus::exists),
    };
  }
};

struct CRSStatus {
  bool available = false;
  bool configured = false;
  std::string rulesPath;
  bool rulesPathExists = false;
  std::string setup;
  bool setupExists = false;
  std::string rulesInclude;
  bool rulesIncludeExists = false;
  std::string setupExample;
  bool setupExampleExists = false;
  int64_t rulesCount = 0;
  std::string version;  // empty when the rules directory is missing
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("available", &CRSStatus::available),
        json::field("configured", &CRSStatus::configured),
        json::field("rulesPath", &CRSStatus::rulesPath),
        json::field("rulesPathExists", &CRSStatus::rulesPathExists),
        json::field("setup", &CRSStatus::setup),
        json::field("setupExists", &CRSStatus::setupExists),
        json::field("rulesInclude", &CRSStatus::rulesInclude),
        json::field("rulesIncludeExists", &CRSStatus::rulesIncludeExists),
        json::field("setupExample", &CRSStatus::setupExample),
        json::field("setupExampleExists", &CRSStatus::setupExampleExists),
        json::field("rulesCount", &CRSStatus::rulesCount),
        json::field("version", &CRSStatus::version, json::OmitEmpty),
    };
  }
};

struct AuditStatus {
  std::string path;
  bool exists = false;
  std::string format;
  bool analyticsEnabled = false;
  std::string tier;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("path", &AuditStatus::path),
        json::field("exists", &AuditStatus::exists),
        json::field("format", &AuditStatus::format),
        json::field("analyticsEnabled", &AuditStatus::analyticsEnabled),
        json::field("tier", &AuditStatus::tier),
    };
  }
};

struct Status {
  std::string schema;
  bool available = false;
  bool enabled = false;
  std::string engine;
  Module module;
  std::string mode;
  ConfigStatus config;
  CRSStatus crs;
  AuditStatus audit;
  std::vector<model::ErrorItem> errors;
  // Whether nginx's running workers have loaded what the files say: true
  // when an overlay, or a file nginx reads for ModSecurity, changed after the
  // newest worker started (a switch or an edit not yet applied by a reload;
  // pendingFiles names them). All three are absent when the running master
  // and its workers cannot be found.
  std::optional<bool> modePending;
  std::optional<std::chrono::system_clock::time_point> overlayModifiedAt;
  std::optional<std::chrono::system_clock::time_point> workersStartedAt;
  std::vector<std::string> pendingFiles;
  // What the running configuration loads for ModSecurity, when the dump
  // holds a whole configuration (an http block); absent otherwise.
  std::optional<RulesStatus> rules;

  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("schema", &Status::schema),
        json::field("available", &Status::available),
        json::field("enabled", &Status::enabled),
        json::field("engine", &Status::engine),
        json::field("module", &Status::module),
        json::field("mode", &Status::mode),
        json::field("config", &Status::config),
        json::field("crs", &Status::crs),
        json::field("audit", &Status::audit),
        json::field("errors", &Status::errors, json::OmitEmpty),
        json::field("modePending", &Status::modePending, json::OmitEmpty),
        json::field("overlayModifiedAt", &Status::overlayModifiedAt, json::OmitEmpty),
        json::field("workersStartedAt", &Status::workersStartedAt, json::OmitEmpty),
        json::field("pendingFiles", &Status::pendingFiles, json::OmitEmpty),
        json::field("rules", &Status::rules, json::OmitEmpty),
    };
  }

  // The WAF part of the dashboard: engine, mode, module, crs (a fixed subset
  // of the CRS record, version always present), audit and a one-line state.
  std::map<std::string, json::Any> DashboardBase() const;
  // True only when the overlays are known to be newer than the running workers.
  bool ModePending() const { return modePending.value_or(false); }
  // The condensed WAF summary document.
  std::map<std::string, json::Any> Summary() const;
};

}  // namespace gatewarden::waf
