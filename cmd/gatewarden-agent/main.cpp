// Process entry: options, configuration, the HTTP server and signals.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/collectors/geoip/engine.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/config/config.hpp"
#include "internal/api/app.hpp"
#include "internal/httpd/http_server.hpp"
#include "internal/httpd/logging.hpp"
#include "internal/api/router.hpp"
#include "internal/util/run.hpp"

namespace {

using gatewarden::httpd::logLine;

constexpr const char* kVersion = gatewarden::config::kAgentVersion;
constexpr const char* kCommit = gatewarden::config::kAgentCommit;
constexpr const char* kStream = gatewarden::config::kAgentStream;

struct Options {
  std::string config;
  std::string listen;
  std::string uiDir;
  bool version = false;
  bool checkConfig = false;
};

struct OptionDef {
  const char* name;
  bool isBool;
  const char* help;
};

// Declared in this order; the usage text lists them by name.
const OptionDef kOptions[] = {
    {"config", false, "path to /etc/gatewarden/agent.yaml"},
    {"listen", false, "override listen address, for example 127.0.0.1:9443 or 0.0.0.0:9443"},
    {"ui-dir", false, "override static UI directory"},
    {"version", true, "print version"},
    {"check-config", true, "load configuration and exit"},
};

void writeOut(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string usage(const std::string& prog) {
  std::vector<OptionDef> sorted(std::begin(kOptions), std::end(kOptions));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return std::string(a.name) < b.name; });
  std::string u = "Usage of " + prog + ":\n";
  for (const auto& o : sorted) {
    u += std::string("  -") + o.name + (o.isBool ? "" : " string") + "\n    \t" + o.help + "\n";
  }
  return u;
}

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Single-dash option syntax: -name, --name, -name=value, -name value (text
// options), -flag or -flag=true|false (flags). Parsing stops at the first
// argument that is not an option, or after "--".
Options parseOptions(int argc, char** argv) {
  std::string prog = argc > 0 ? argv[0] : "gatewarden-agent";
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  auto fail = [&](const std::string& msg) {
    writeOut(2, msg + "\n" + usage(prog));
    std::exit(2);
  };
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(static_cast<size_t>(dashes));
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      writeOut(2, usage(prog));
      std::exit(0);
    }
    const OptionDef* def = nullptr;
    for (const auto& d : kOptions)
      if (name == d.name) def = &d;
    if (def == nullptr) fail("flag provided but not defined: -" + name);
    if (def->isBool) {
      bool b = true;
      if (value) {
        auto pb = parseBool(*value);
        if (!pb) fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        b = *pb;
      }
      (name == "version" ? o.version : o.checkConfig) = b;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) fail("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (name == "config") o.config = *value;
    if (name == "listen") o.listen = *value;
    if (name == "ui-dir") o.uiDir = *value;
  }
  return o;
}

[[noreturn]] void fatal(const std::string& line) {
  logLine(line);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Few allocator arenas, set before any thread starts: with one per handler
  // thread, a burst of large answers leaves a few MiB of pages in each that
  // no trim can give back, tens of MiB in all. MALLOC_ARENA_MAX, where the
  // operator sets it, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 4);
  // Signals are taken by sigwait below; block them before any thread starts
  // so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Options opt = parseOptions(argc, argv);
  if (opt.version) {
    writeOut(1, std::string("quorix-gatewarden-agent ") + kVersion + " commit=" + kCommit + " stream=" + kStream +
                    "\n");
    return 0;
  }

  auto loaded = gatewarden::config::Load(opt.config);
  if (loaded.err) fatal("load config: " + *loaded.err);
  gatewarden::config::Config cfg = loaded.config;
  if (!opt.listen.empty()) cfg.Server.Listen = opt.listen;
  if (!opt.uiDir.empty()) cfg.UI.StaticDir = opt.uiDir;
  // A log format the reader cannot use is a configuration error, found here
  // rather than on the first request.
  // ("auto" is resolved from nginx -T when the log is read.)
  if (const std::string& fmt = cfg.Logs.AccessLogAnalytics.Format; !gatewarden::logs::isAutoFormat(fmt)) {
    if (auto f = gatewarden::logs::compileAccessFormat(fmt); f.err)
      fatal("load config: logs.accessLogAnalytics.format: " + *f.err);
  }

  if (!gatewarden::geoip::knownEngine(cfg.GeoIP.Engine))
    fatal("load config: geoip.engine: \"" + cfg.GeoIP.Engine + "\" is neither \"mmdblookup\" nor \"library\"");

  if (opt.checkConfig) {
    // Which file was read, and each key line in it that sets nothing: a
    // misspelt key is otherwise silently ignored.
    writeOut(1, loaded.fileRead ? "config file: " + loaded.path + "\n"
                                : "no file at " + loaded.path + ": built-in defaults\n");
    for (const auto& u : loaded.unknownKeys) {
      writeOut(2, "warning: " + loaded.path + " line " + std::to_string(u.line) + ": unknown key \"" + u.key +
                      "\" " + (u.section.empty() ? std::string("at the top level") : "in " + u.section) +
                      ", ignored\n");
    }
    if (loaded.unknownKeysNotListed > 0) {
      writeOut(2, "warning: " + loaded.path + ": " + std::to_string(loaded.unknownKeysNotListed) +
                      " more unknown keys not listed\n");
    }
    writeOut(1, "OK: " + cfg.Schema + " listen=" + cfg.Server.Listen +
                    " ui.enabled=" + (cfg.UI.Enabled ? "true" : "false") + " ui.dir=" + cfg.UI.StaticDir +
                    " runtime=" + cfg.Runtime.Mode + " serviceManager=" + cfg.Runtime.ServiceManager + "\n");
    return 0;
  }

  const gatewarden::api::App app = gatewarden::api::New(cfg, {kVersion, kCommit, kStream});
  auto built = gatewarden::api::Handler(app);
  if (built.err) fatal("http server: " + *built.err);
  gatewarden::util::SetMaxChildProcesses(static_cast<std::size_t>(cfg.Server.MaxChildProcesses));
  gatewarden::httpd::ServerLimits limits;
  limits.requestTimeout = std::max(cfg.Server.RequestTimeout, gatewarden::config::Duration::zero());
  limits.maxPendingAnswerBytes = static_cast<std::size_t>(cfg.Server.MaxPendingAnswerBytes);
  gatewarden::httpd::HttpServer server(cfg.Server.Listen, built.router, limits);

  std::thread serving([&] {
    logLine(std::string("Quorix GateWarden Agent ") + kVersion + " listening on http://" + cfg.Server.Listen +
            cfg.Server.BasePath + " runtime=" + cfg.Runtime.Mode + " serviceManager=" + cfg.Runtime.ServiceManager);
    if (cfg.UI.Enabled) logLine("Quorix GateWarden UI enabled at " + cfg.UI.Path + " from " + cfg.UI.StaticDir);
    if (auto err = server.ListenAndServe()) fatal("http server: " + *err);
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGHUP) {
      logLine("SIGHUP received: config reload is planned; current config kept");
      continue;
    }
    break;
  }
  bool drained = server.Shutdown(std::chrono::seconds(5));
  serving.join();
  std::fflush(nullptr);
  // A handler that did not end even when cancelled still runs on a worker
  // that uses the server: end the process without tearing anything down.
  if (!drained) std::_Exit(0);
  return 0;
}
