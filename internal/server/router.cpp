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
util::Error addRoute(Router& r, const std::string& path, HandlerFn h, Router::Policy p) {
  if (!r.exact.emplace(path, Router::Entry{h, p}).second) return "route registered twice: " + path;
  return std::nullopt;
}
}  // namespace

std::string cleanPath(const std::string& p) {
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
    if (route.handler == nullptr) continue;
    std::string path = route.atRoot ? std::string(route.path) : B + route.path;
    if (auto err = addRoute(r, path, route.handler, Router::Policy::Read)) {
      res.err = err;
      return res;
    }
  }
  if (HandlerFn mode = wafModeHandler()) {
    auto policy = app.Config.Server.ReadOnly ? Router::Policy::Read : Router::Policy::Write;
    if (auto err = addRoute(r, B + kWAFModePath, mode, policy)) {
      res.err = err;
      return res;
    }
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

namespace {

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

void Router::Serve(const Request& r, Response& w) const {
  const std::string& path = r.path.empty() ? std::string("/") : r.path;
  std::string clean = cleanPath(path);
  if (clean != path) {
    redirect(r, w, clean);
    return;
  }
  HandlerFn h = notFound;
  Policy policy = Policy::Read;
  if (auto it = exact.find(path); it != exact.end()) {
    h = it->second.handler;
    policy = it->second.policy;
  } else if (!uiPrefix.empty() && path.compare(0, uiPrefix.size(), uiPrefix) == 0) {
    h = uiH;
  } else if (!uiPrefix.empty() && path + "/" == uiPrefix) {
    redirect(r, w, uiPrefix);
    return;
  }

  w.SetHeader("X-Content-Type-Options", "nosniff");
  bool allowed = r.method == "GET" || (policy == Policy::Write && r.method == "POST");
  if (!allowed) {
    writeError(w, 405, policy == Policy::Write ? "method not allowed" : "read-only API");
    return;
  }
  try {
    h(*app, r, w);
  } catch (...) {
    logLine("panic recovered: " + describeException(std::current_exception()));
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

}  // namespace gatewarden::server
