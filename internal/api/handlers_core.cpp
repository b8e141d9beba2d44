/*
 * Answers the liveness, runtime and catch-all routes with JSON. Each handler fills a small record
 * whose jsonFields tuple pairs JSON keys with members, and writeJSON serialises that record with
 * the status code. The request is never read; all values come from the App and the running
 * process.
 */
#include "internal/api/handlers_core.hpp"

#include <unistd.h>

#include "internal/json/record.hpp"
#include "internal/httpd/write_json.hpp"

namespace gatewarden::api {

namespace {

struct Healthz {
  std::string schema = "quorix.gatewarden.agent.healthz.v1";
  std::chrono::system_clock::time_point startedAt;
  std::string status = "ok";
  int64_t uptimeSeconds = 0;
  std::string version;
  // writeJSON uses this tuple to map each JSON key to its member; a member left out here is not
  // written.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &Healthz::schema), json::field("startedAt", &Healthz::startedAt),
                      json::field("status", &Healthz::status), json::field("uptimeSeconds", &Healthz::uptimeSeconds),
                      json::field("version", &Healthz::version)};
  }
};

struct RuntimeInfo {
  bool foreground = false;
  std::string mode;
  int64_t pid = 0;
  std::string serviceManager;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("foreground", &RuntimeInfo::foreground), json::field("mode", &RuntimeInfo::mode),
                      json::field("pid", &RuntimeInfo::pid),
                      json::field("serviceManager", &RuntimeInfo::serviceManager)};
  }
};

struct RuntimeDoc {
  bool containerNative = false;
  RuntimeInfo runtime;
  std::string schema = "quorix.gatewarden.runtime.v1";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("containerNative", &RuntimeDoc::containerNative),
                      json::field("runtime", &RuntimeDoc::runtime), json::field("schema", &RuntimeDoc::schema)};
  }
};

}  // namespace

void serveHealthz(const App& app, const Request&, Response& w) {
  Healthz doc;
  doc.startedAt = app.StartedAt;
  // Uptime is wall-clock time since App creation; duration_cast truncates, so 90.7 seconds reports
  // 90.
  auto up = std::chrono::system_clock::now() - app.StartedAt;
  doc.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(up).count();
  doc.version = app.EffectiveVersion();
  writeJSON(w, 200, doc);
}

void serveRuntime(const App& app, const Request&, Response& w) {
  const auto& rt = app.Config.Runtime;
  RuntimeDoc doc;
  // containerNative is true only when ServiceManager is exactly "none".
  doc.containerNative = rt.ServiceManager == "none";
  // The pid is this process's own, read at request time.
  doc.runtime = RuntimeInfo{rt.Foreground, rt.Mode, static_cast<int64_t>(::getpid()), rt.ServiceManager};
  writeJSON(w, 200, doc);
}

void serveNotFound(const App& app, const Request&, Response& w) {
  // The 404 body carries the effective base path so a client can see the prefix that routes live
  // under.
  writeError(w, 404, "not found", {{"basePath", app.BasePath()}});
}

}  // namespace gatewarden::api
