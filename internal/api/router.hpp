#pragma once
// Routes one request: clean-path redirects, exact routes, the UI subtree and
// the catch-all, each behind the request policy (the Host and cross-site
// rules, nosniff, method check, failure guard).
#include <map>
#include <string>

#include "internal/api/app.hpp"
#include "internal/httpd/service.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::api {

class Router : public httpd::Service {
 public:
  void Serve(const Request& r, Response& w) const override;
  // True when r is answered without any handler that may block: a refusal,
  // a redirect, a refused method, the not-found answer or a quick route.
  bool Quick(const Request& r) const override;

  // The table Handler fills; read-only once built.
  enum class Policy { Read, Write };
  struct Entry {
    HandlerFn handler;
    Policy policy;
    bool quick = false;
  };
  const App* app = nullptr;
  std::map<std::string, Entry> exact;
  std::string uiPrefix;  // empty when the UI is off
  // Decided once at start-up: on a loopback listener every request must
  // name a loopback host or one of server.allowedHosts.
  bool loopbackListener = false;
  std::string apiPrefix;  // B + "/api/": refuses cross-site fetches

 private:
  // Where a request goes: a redirect (location set) or a handler.
  struct Target {
    std::string location;
    HandlerFn handler = nullptr;
    Policy policy = Policy::Read;
    bool quick = false;
  };
  Target resolve(const Request& r) const;
  // True when the request policy refuses r before anything else: a Host
  // that is not ours on a loopback listener, or a cross-site fetch of the API.
  bool refused(const Request& r) const;
};

struct HandlerResult {
  Router router;
  util::Error err;  // a route that cannot be registered
};

// Builds the router of app (which must outlive it).
HandlerResult Handler(const App& app);

}  // namespace gatewarden::api
