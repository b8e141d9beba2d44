#pragma once
// The application object: frozen configuration, start time, build identity.
#include <chrono>
#include <string>

#include "internal/config/config.hpp"
#include "internal/server/request.hpp"

namespace gatewarden::server {

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string QuorixStream;
};

struct App {
  config::Config Config;
  std::chrono::system_clock::time_point StartedAt;  // wall clock, UTC
  BuildInfo Build;

  std::string EffectiveVersion() const;  // Build.Version, else Product.Version
  std::string EffectiveStream() const;   // Build.QuorixStream, else Product.Stream
  std::string BasePath() const;          // B: BasePath without trailing "/", else "/gatewarden"
  std::string UIPath() const;            // UI.Path, else B + "/ui/"; always ends in "/"
};

App New(const config::Config& cfg, const BuildInfo& build);

// Every route handler has this shape. Handlers may block (fetches, child
// processes); they run off the network threads.
using HandlerFn = void (*)(const App& app, const Request& r, Response& w);

}  // namespace gatewarden::server
