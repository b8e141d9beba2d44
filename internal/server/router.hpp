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

  // The table Handler fills; read-only once built.
  enum class Policy { Read, Write };
  struct Entry {
    HandlerFn handler;
    Policy policy;
  };
  const App* app = nullptr;
  std::map<std::string, Entry> exact;
  std::string uiPrefix;  // empty when the UI is off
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
