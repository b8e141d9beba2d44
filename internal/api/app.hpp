#pragma once
// The application object: frozen configuration, start time, build identity.
#include <chrono>
#include <string>

#include "internal/config/config.hpp"
#include "internal/httpd/request.hpp"

namespace gatewarden::api {

// Handlers speak the transport's request and answer types.
using httpd::Request;
using httpd::Response;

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

// True when a Host header value (a host, optionally followed by ":port")
// names the loopback interface: "localhost" in any letter case, an IPv4
// address of 127.0.0.0/8 in dotted-decimal form, or "[::1]" (an IPv4-mapped
// loopback address too).
bool loopbackHost(const std::string& hostport);

// True when a listen address (host:port) is on the loopback interface: a
// loopback address, "localhost", or a name one of whose addresses is
// loopback (the server binds the first that works). An empty host (every
// interface) and every other address are not.
bool loopbackListen(const std::string& listen);

// Every route handler has this shape. Handlers may block (fetches, child
// processes); they run off the network threads.
using HandlerFn = void (*)(const App& app, const Request& r, Response& w);

}  // namespace gatewarden::api
