/*
 * Builds the request router from the route table and dispatches requests through it. Handler
 * registers each read route under the base path or at the root, adds the WAF mode route with a
 * policy that depends on read-only mode, and sets the UI prefix; it fails on duplicates or
 * collisions. resolve maps a path to a redirect or a handler. Quick uses resolve to tell the
 * server whether it may answer inline, and Serve wraps the chosen handler with the nosniff header,
 * the method check and the exception guard.
 */
#include "internal/server/router.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "internal/server/handlers_core.hpp"
#include "internal/server/logging.hpp"
#include "internal/server/routes.hpp"
#include "internal/server/static_ui.hpp"
#include "internal/server/write_json.hpp"
#include "internal/util/paths.hpp"

namespace gatewarden::server {

namespace {
// A path already in the table is rejected instead of overwritten, so a duplicate route makes
// Handler fail.
util::Error addRoute(Router& r, const std::string& path, HandlerFn h, Router::Policy p, bool quick = false) {
  if (!r.exact.emplace(path, Router::Entry{h, p, quick}).second) return "route registered twice: " + path;
  return std::nullopt;
}
}  // namespace

std::string cleanPath(const std::string& p) {
  // A path without a leading slash is rooted first, so "" is cleaned as "/" and "a" as "/a".
  std::string out = util::CleanPath(p.empty() || p.front() != '/' ? "/" + p : p);
  if (out != "/" && p.back() == '/') out += '/';  // a trailing slash is kept
  return out;
}

HandlerResult Handler(const App& app) {
  HandlerResult res;
  Router& r = res.router;
  r.app = &app;
  const std::string B = app.BasePath();
  for (const auto& route : readRoutes()) {
    // Route entries without a handler are skipped.
    if (route.handler == nullptr) continue;
    // atRoot routes ignore the base path; all other routes get B in front.
    std::string path = route.atRoot ? std::string(route.path) : B + route.path;
    if (auto err = addRoute(r, path, route.handler, Router::Policy::Read, route.quick)) {
      res.err = err;
      return res;
    }
  }
  if (HandlerFn mode = wafModeHandler()) {
    // In read-only mode the mode route still exists, but POST on it is refused, as on any read
    // route.
    auto policy = app.Config.Server.ReadOnly ? Router::Policy::Read : Router::Policy::Write;
    if (auto err = addRoute(r, B + kWAFModePath, mode, policy)) {
      res.err = err;
      return res;
    }
  }
  if (app.Config.UI.Enabled) {
    std::string ui = app.UIPath();
    // A UI at "/" or at a relative path would swallow every other route, so either one is an
    // error.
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

namespace {

// Turns whatever was thrown into text for the log: what() for standard exceptions, the text itself
// for thrown strings, and a fixed phrase for anything else.
std::string describeException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

// The original query string is kept, e.g. "/a//b?x=1" redirects to "/a/b?x=1".
void redirect(const Request& r, Response& w, const std::string& path) {
  std::string loc = path;
  auto q = r.target.find('?');
  if (q != std::string::npos) loc += r.target.substr(q);
  w.status = 301;
  w.SetHeader("Location", loc);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n";
}

}  // namespace

Router::Target Router::resolve(const Request& r) const {
  // An empty path is treated as "/".
  const std::string& path = r.path.empty() ? std::string("/") : r.path;
  std::string clean = cleanPath(path);
  // Any path that cleaning would change is redirected to its clean form before lookup, so handlers
  // only ever see clean paths.
  if (clean != path) return {clean};
  if (auto it = exact.find(path); it != exact.end())
    return {"", it->second.handler, it->second.policy, it->second.quick};
  // Everything under the UI prefix goes to the static UI handler, with Read policy and not marked
  // quick.
  if (!uiPrefix.empty() && path.compare(0, uiPrefix.size(), uiPrefix) == 0) return {"", uiH};
  // The UI prefix without its trailing slash, e.g. "/gatewarden/ui" for "/gatewarden/ui/",
  // redirects to the prefix.
  if (!uiPrefix.empty() && path + "/" == uiPrefix) return {uiPrefix};
  // Everything else goes to the not-found handler, which is marked quick.
  return {"", notFound, Policy::Read, true};
}

static bool methodAllowed(const Request& r, Router::Policy policy) {
  // GET is allowed on every route and POST only on Write routes. Any other method, HEAD included,
  // is refused.
  return r.method == "GET" || (policy == Router::Policy::Write && r.method == "POST");
}

bool Router::Quick(const Request& r) const {
  Target t = resolve(r);
  // A refused method counts as quick because Serve answers it with 405 without calling the
  // handler.
  return !t.location.empty() || t.quick || !methodAllowed(r, t.policy);
}

void Router::Serve(const Request& r, Response& w) const {
  Target t = resolve(r);
  if (!t.location.empty()) {
    redirect(r, w, t.location);
    return;
  }
  HandlerFn h = t.handler;
  Policy policy = t.policy;

  w.SetHeader("X-Content-Type-Options", "nosniff");
  if (!methodAllowed(r, policy)) {
    // The message depends on the policy: a refusal on a Write route says "method not allowed", and
    // one on a read route says "read-only API".
    writeError(w, 405, policy == Policy::Write ? "method not allowed" : "read-only API");
    return;
  }
  try {
    h(*app, r, w);
  } catch (...) {
    logLine("panic recovered: " + describeException(std::current_exception()));
    // If the handler has not started the answer, the body and every header except nosniff are
    // dropped, and a 500 JSON error replaces them.
    if (!w.started) {
      w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                     [](const auto& kv) { return kv.first != "X-Content-Type-Options"; }),
                      w.headers.end());
      w.body.clear();
      writeError(w, 500, "internal error");
    } else {
      // Once the answer has started, its status stays and the error document is appended; e.g. a
      // 202 body is followed by the error JSON.
      Response tail;
      writeError(tail, 500, "internal error");
      w.body += tail.body;
    }
  }
}

}  // namespace gatewarden::server
