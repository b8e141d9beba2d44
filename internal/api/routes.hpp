#pragma once
#include <vector>

#include "internal/api/app.hpp"

namespace gatewarden::api {

// One read route under the base path (or at the root when atRoot).
struct Route {
  const char* path;
  HandlerFn handler;
  bool atRoot = false;
  // The handler reads nothing but the application object and never blocks,
  // so the server may run it on its network thread.
  bool quick = false;
};

// The fixed table of GET routes.
const std::vector<Route>& readRoutes();

// The write route (GET and POST unless the agent is read-only).
inline constexpr const char* kWAFModePath = "/api/v1/waf/mode";
HandlerFn wafModeHandler();

}  // namespace gatewarden::api
