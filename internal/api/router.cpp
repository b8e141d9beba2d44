/*
 * Builds the request router from the configuration and routes each request. Handler fills the
 * exact-path table from the read routes, adds the write route and checks the UI path. resolve then
 * maps a request to a clean-path redirect, an exact route, the UI subtree or the not-found
 * catch-all. Serve and Quick both run refused before resolve, so Quick judges a request the same
 * way Serve will answer it. Serve alone runs handlers and guards them so that a thrown exception
 * still yields a 500.
 */
#include "internal/api/router.hpp"

#include <algorithm>
#include <exception>

#include "internal/api/handlers_core.hpp"
#include "internal/api/origin_policy.hpp"
#include "internal/api/redirect.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/static_ui.hpp"
#include "internal/httpd/logging.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::api {

namespace {
// Registration fails instead of overwriting when the path is already in the table; emplace reports
// that through .second.
util::Error addRoute(Router& r, const std::string& path, HandlerFn h, Router::Policy p, bool quick = false) {
  if (!r.exact.emplace(path, Router::Entry{h, p, quick}).second) return "route registered twice: " + path;
  return std::nullopt;
}
}  // namespace

HandlerResult Handler(const App& app) {
  HandlerResult res;
  Router& r = res.router;
  r.app = &app;
  const std::string B = app.BasePath();
  r.loopbackListener = loopbackListen(app.Config.Server.Listen);
  r.apiPrefix = B + "/api/";
  for (const auto& route : readRoutes()) {
    // atRoot routes skip the base path: with base "/edge", "/api/v1/health" becomes
    // "/edge/api/v1/health" while "/metrics" stays "/metrics".
    std::string path = route.atRoot ? std::string(route.path) : B + route.path;
    if (auto err = addRoute(r, path, route.handler, Router::Policy::Read, route.quick)) {
      res.err = err;
      return res;
    }
  }
  // In read-only mode the write route gets the Read policy, so a POST to it is answered 405
  // "read-only API".
  auto writePolicy = app.Config.Server.ReadOnly ? Router::Policy::Read : Router::Policy::Write;
  if (auto err = addRoute(r, B + kWAFModePath, wafModeHandler(), writePolicy)) {
    res.err = err;
    return res;
  }
  if (app.Config.UI.Enabled) {
    std::string ui = app.UIPath();
    if (ui == "/" || ui.front() != '/') {
      res.err = "UI path " + ui + " collides with the catch-all route";
      return res;
    }
    if (r.exact.count(ui) > 0) {
      res.err = "UI path " + ui + " collides with an API route";
      return res;
    }
    r.uiPrefix = ui;
  }
  return res;
}

Router::Target Router::resolve(const Request& r) const {
  const std::string& path = r.path.empty() ? std::string("/") : r.path;
  std::string clean = cleanPath(path);
  // Any path that cleaning changes is redirected before lookup, e.g. "/b//agent/healthz" goes to
  // "/b/agent/healthz", so handlers see only cleaned paths.
  if (clean != path) return {clean};
  if (auto it = exact.find(path); it != exact.end())
    return {"", it->second.handler, it->second.policy, it->second.quick};
  if (!uiPrefix.empty() && path.compare(0, uiPrefix.size(), uiPrefix) == 0) return {"", serveUI};
  if (!uiPrefix.empty() && path + "/" == uiPrefix) return {uiPrefix};
  // Unknown paths go to the quick not-found handler under the Read policy, so a POST there gets
  // 405 rather than 404.
  return {"", serveNotFound, Policy::Read, true};
}

static bool methodAllowed(const Request& r, Router::Policy policy) {
  return r.method == "GET" || (policy == Router::Policy::Write && r.method == "POST");
}

bool Router::refused(const Request& r) const {
  // A request without Host (HTTP/1.0) comes from no browser, so no rebound
  // page can send it: reads may go on; the write route still refuses it.
  if (r.HasHeader("Host") && !hostAccepted(loopbackListener, app->Config.Server.AllowedHosts, r)) return true;
  return r.path.compare(0, apiPrefix.size(), apiPrefix) == 0 && crossSiteFetch(r);
}

bool Router::Quick(const Request& r) const {
  if (refused(r)) return true;
  Target t = resolve(r);
  return !t.location.empty() || t.quick || !methodAllowed(r, t.policy);
}

void Router::Serve(const Request& r, Response& w) const {
  if (refused(r)) {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    writeError(w, 403, kCrossOriginRefused);
    return;
  }
  Target t = resolve(r);
  if (!t.location.empty()) {
    permanentRedirect(r, w, t.location);
    return;
  }
  HandlerFn h = t.handler;
  Policy policy = t.policy;

  w.SetHeader("X-Content-Type-Options", "nosniff");
  if (!methodAllowed(r, policy)) {
    writeError(w, 405, policy == Policy::Write ? "method not allowed" : "read-only API");
    return;
  }
  try {
    h(*app, r, w);
  } catch (...) {
    httpd::logLine("panic recovered: " + util::DescribeException(std::current_exception()));
    // If nothing was started, every header but nosniff is dropped and the body cleared before the
    // 500 JSON error is written. Once started, status and headers stay and the error document is
    // appended after the handler's output, as in the router test's 202 case.
    if (!w.started) {
      w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                     [](const auto& kv) { return kv.first != "X-Content-Type-Options"; }),
                      w.headers.end());
      w.body.clear();
      writeError(w, 500, "internal error");
    } else {
      Response tail;
      writeError(tail, 500, "internal error");
      w.body += tail.body;
    }
  }
}

}  // namespace gatewarden::api
