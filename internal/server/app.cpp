/*
 * Builds the App value and derives its version, stream and paths. Non-empty build identity
 * overrides the configured product values. Configured paths lose their trailing slashes, and the
 * UI path always ends in "/".
 */
#include "internal/server/app.hpp"

namespace gatewarden::server {

App New(const config::Config& cfg, const BuildInfo& build) {
  // StartedAt is taken once here, when the App is created.
  return App{cfg, std::chrono::system_clock::now(), build};
}

std::string App::EffectiveVersion() const {
  return Build.Version.empty() ? Config.Product.Version : Build.Version;
}

std::string App::EffectiveStream() const {
  return Build.QuorixStream.empty() ? Config.Product.Stream : Build.QuorixStream;
}

std::string App::BasePath() const {
  std::string b = Config.Server.BasePath;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b.empty() ? "/gatewarden" : b;
}

std::string App::UIPath() const {
  std::string p = Config.UI.Path;
  if (p.empty()) {
    // Uses the raw configured base path, not BasePath(), so an empty or "/" base path gives "/ui/"
    // here.
    p = Config.Server.BasePath;
    while (!p.empty() && p.back() == '/') p.pop_back();
    p += "/ui/";
  }
  // p is never empty at this point, so back() is valid, e.g. "/x/ui" becomes "/x/ui/".
  if (p.back() != '/') p += '/';
  return p;
}

}  // namespace gatewarden::server
