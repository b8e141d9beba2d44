#pragma once
// Routes one request: clean-path redirects, exact routes, the UI subtree and
// the catch-all, each behind the request policy (nosniff, method check,
// failure guard).
#include <map>
#include <string>

#include "internal/server/app.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::server {

class Router {
 public:
  void Serve(const Request& r, Response& w) const;
  // True when r is answered without any handler that may block: a redirect,
  // a refused method, the not-found answer or a quick route.
  bool Quick(const Request& r) const;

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

 private:
  // Where a request goes: a redirect (location set) or a handler.
  struct Target {
    std::string location;
    HandlerFn handler = nullptr;
    Policy policy = Policy::Read;
    bool quick = false;
  };
  Target resolve(const Request& r) const;
};

struct HandlerResult {
  Router router;
  util::Error err;  // a route that cannot be registered
};

// Builds the router of app (which must outlive it).
HandlerResult Handler(const App& app);

// Path cleaning as the router does it: "." and ".." resolved, repeated
// slashes folded, a trailing slash kept.
std::string cleanPath(const std::string& p);

}  // namespace gatewarden::server
