#include "internal/collectors/waf/mode_switch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/collectors/waf/collector.hpp"
#include "internal/json/parse.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/snapshot/shared_runs.hpp"
#include "internal/util/run.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::server {

namespace {

// Serialises mode switches: a rollback must never undo or remove an overlay
// that another request has just validated.
std::mutex switchMu;


std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An overlay as it was before a switch: its bytes and its times; nullopt
// when it was missing or unreadable.
using Saved = util::WholeFile;
std::optional<Saved> readWhole(const std::string& path) {
  util::WholeFile f = util::ReadWholeFile(path);
  if (f.err != 0) return std::nullopt;
  return f;
}

// mkdir -p with perm for every directory it creates.
util::Error mkdirAll(const std::string& dir, mode_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": not a directory";
  }
  std::string parent = parentDir(dir);
  if (parent != dir && parent != "/" && parent != ".") {
    if (auto err = mkdirAll(parent, perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": " + util::ErrnoText(e);
  }
  return std::nullopt;
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::map<std::string, json::Any> errorDoc(const std::string& msg) { return {{"error", msg}}; }

}  // namespace

std::string canonicalMode(const std::string& text) {
  std::string l = util::ToLowerASCII(text);
  if (l == "on") return "On";
  if (l == "detect" || l == "detectiononly" || l == "detection-only") return "DetectionOnly";
  return "";
}

std::string overlayContent(const std::string& mode) {
  return "# Quorix GateWarden generated WAF engine mode overlay.\n"
         "# Managed by GateWarden Agent API after nginx -t validation.\n"
         "\n"
         "SecRuleEngine " +
         mode + "\n";
}

namespace {

// writeFileAtomic, optionally giving the file the times (access,
// modification) of an earlier version before it takes the path's place.
util::Error writeAtomic(const std::string& path, const std::string& data, unsigned perm,
                        const timespec* times) {
  const std::string dir = parentDir(path);
  // The temporary name never matches the overlay pattern "*.before.conf"
  // nor "*.conf", so neither nginx nor the collector can pick it up.
  std::string tmp = dir + "/.gatewarden-overlay-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + util::ErrnoText(errno);
  auto fail = [&](const std::string& what, int e) -> util::Error {
    ::close(fd);
    ::unlink(tmp.c_str());
    return what + " " + path + ": " + util::ErrnoText(e);
  };
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (times != nullptr && ::futimens(fd, times) != 0) return fail("utimes", errno);
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "write " + path + ": " + util::ErrnoText(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "rename " + path + ": " + util::ErrnoText(e);
  }
  syncDir(dir);
  return std::nullopt;
}

// Puts the overlay back as it was before the switch: the same bytes and the
// same modification time (so that it does not look newer than the running
// nginx workers that loaded it), or no file when there was none.
util::Error restoreOverlay(const std::string& path, const std::optional<Saved>& previous) {
  if (previous) {
    const timespec times[2] = {previous->atime, previous->mtime};
    return writeAtomic(path, previous->bytes, 0644, times);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::PathError("remove", path, errno);
  syncDir(parentDir(path));
  return std::nullopt;
}

}  // namespace

util::Error writeFileAtomic(const std::string& path, const std::string& data, unsigned perm) {
  return writeAtomic(path, data, perm, nullptr);
}

CommandResult runCommand(const util::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) {
  // The switch runs one command at a time under its lock and does not queue
  // behind the reads' child processes: an operator changing the mode during
  // a storm of requests is served at once.
  auto run = util::Run(ctx, program, args, {.urgent = true});
  return CommandResult{std::move(run.raw), std::move(run.err)};
}

ModeResult applyWAFMode(const App& app, const util::Context& ctx, const std::string& mode) {
  const std::string path = kOverlayPath;
  CommandResult test;
  CommandResult reload;
  {
    std::lock_guard<std::mutex> lock(switchMu);
    // A request whose client left while it waited for the lock changes nothing.
    if (ctx.Done()) return {errorDoc(ctx.Err()), 500};

    std::optional<Saved> previous = readWhole(path);
    if (auto err = mkdirAll(parentDir(path), 0755)) return {errorDoc(*err), 500};
    if (auto err = writeFileAtomic(path, overlayContent(mode), 0644)) return {errorDoc(*err), 500};

    test = runCommand(ctx, kNginxProgram, {"-t"});
    if (test.err) {
      std::map<std::string, json::Any> doc{{"applied", false},
                                           {"error", *test.err},
                                           {"nginxTestOutput", test.output},
                                           {"requestedMode", mode},
                                           {"schema", std::string(kWAFModeSchema)},
                                           {"validated", false}};
      if (auto err = restoreOverlay(path, previous)) doc["rollbackError"] = *err;
      return {std::move(doc), 500};
    }

    // Once the configuration is validated the reload runs to its end even
    // when the client leaves: killing "nginx -s reload" half-way would leave
    // it unknown whether nginx got the signal, and so whether the overlay
    // may be rolled back.
    reload = runCommand(util::Context::Background().WithTimeout(kReloadTimeout), kNginxProgram, {"-s", "reload"});
    if (reload.err) {
      // nginx runs the configuration it had: so must the files say, or the
      // status would report a mode the edge does not run.
      std::map<std::string, json::Any> doc{{"applied", false},
                                           {"error", *reload.err},
                                           {"nginxReloadOutput", reload.output},
                                           {"nginxTestOutput", test.output},
                                           {"requestedMode", mode},
                                           {"schema", std::string(kWAFModeSchema)},
                                           {"validated", true}};
      util::Error rollback = restoreOverlay(path, previous);
      doc["rolledBack"] = !rollback;
      if (rollback) doc["rollbackError"] = *rollback;
      return {std::move(doc), 500};
    }
  }

  waf::Status st = waf::New(app.Config.WAF, app.Config.Logs.WAFAuditLogAnalytics.Format).Collect(ctx);
  return {{{"applied", true},
           {"enabled", st.enabled},
           {"mode", st.mode},
           {"nginxReloadOutput", reload.output},
           {"nginxTestOutput", test.output},
           {"overlayPath", path},
           {"requestedMode", mode},
           {"schema", std::string(kWAFModeSchema)},
           {"validated", true}},
          200};
}

void wafMode(const App& app, const Request& r, Response& w) {
  if (r.method != "POST") {
    waf::Status st = waf::New(app.Config.WAF, app.Config.Logs.WAFAuditLogAnalytics.Format).Collect(r.ctx);
    std::map<std::string, json::Any> doc{
        {"enabled", st.enabled},
        {"mode", st.mode},
        {"overlayPath", kOverlayPath},
        {"schema", std::string(kWAFModeSchema)},
        {"writable", !app.Config.Server.ReadOnly},
    };
    // The mode above is what the files say; nginx has not loaded it yet.
    if (st.ModePending()) doc["modePending"] = true;
    writeJSON(w, 200, doc);
    return;
  }
  if (app.Config.Server.ReadOnly) {
    writeError(w, 405, "read-only API");
    return;
  }
  // The router has already refused a Host that is not ours; a request
  // without one, or a browser request made for another site, must not
  // switch anything either.
  if (!r.HasHeader("Host") || crossSiteRequest(r) || !hostAccepted(app, r)) {
    writeError(w, 403, kCrossOriginRefused);
    return;
  }

  std::string bodyMode;
  auto parsed = json::Parse(r.body, json::NumberMode::Float64);
  if (!parsed.err) {
    if (const json::Value* m = parsed.value.find("mode"); m != nullptr && m->is_string()) bodyMode = m->as_string();
  }
  std::string requested = std::string(util::TrimSpace(r.Query("mode")));
  if (requested.empty()) requested = bodyMode;
  std::string mode = canonicalMode(requested);
  if (mode.empty()) {
    writeError(w, 400, "mode must be On or DetectionOnly");
    return;
  }
  ModeResult res = applyWAFMode(app, r.ctx, mode);
  // A read that began before the switch may have seen the old mode: reads
  // after this answer start afresh rather than share it.
  snapshot::forgetSharedRuns();
  writeJSON(w, res.status, res.doc);
}

}  // namespace gatewarden::server
