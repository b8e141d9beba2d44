/*
 * Handles the WAF engine mode route. A non-POST request gets the collected WAF status. A POST must
 * pass the read-only, cross-site and Host checks, and takes its mode from the query or a JSON
 * body. applyWAFMode then, under switchMu, saves the current overlay, writes the new one
 * atomically and runs nginx -t, putting the saved bytes back (or removing the file) on failure
 * before it reloads nginx. The status is collected after the lock is released, and each outcome is
 * answered as one JSON document.
 */
#include "internal/server/waf_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/collectors/waf/collector.hpp"
#include "internal/json/parse.hpp"
#include "internal/server/write_json.hpp"
#include "internal/util/run.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::server {

namespace {

// Serialises mode switches: a rollback must never undo or remove an overlay
// that another request has just validated.
std::mutex switchMu;

std::string trim(const std::string& s) { return std::string(util::TrimSpace(s)); }

// Everything before the last slash: "/etc/x/a.conf" gives "/etc/x", "/a.conf" gives "/" and
// "a.conf" gives ".".
std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The whole file, or nullopt when it is missing or unreadable.
std::optional<std::string> readWhole(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec. A read error other than
  // EINTR gives nullopt, just as a missing file does.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// mkdir -p with perm for every directory it creates.
util::Error mkdirAll(const std::string& dir, mode_t perm) {
  // Recurses towards the root and stops at "/" or ".", which are never created; an existing
  // non-directory is an error.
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
    // Another process may create the directory between the stat and the mkdir; EEXIST is accepted
    // if the path is now a directory.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": " + util::ErrnoText(e);
  }
  return std::nullopt;
}

// Flushes the directory's entries so a rename inside it is durable; open and fsync failures are
// ignored.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "panel:443" with scheme "https" becomes "panel" but is kept as is with "http"; a bare ":443"
// stays, since the suffix must be shorter than the whole.
std::string hostOnly(std::string hostport, const std::string& scheme) {
  // Default ports are left out of Origin by browsers; drop them on both sides.
  auto dropSuffix = [&](const std::string& suf) {
    if (hostport.size() > suf.size() && hostport.compare(hostport.size() - suf.size(), suf.size(), suf) == 0)
      hostport.erase(hostport.size() - suf.size());
  };
  if (scheme == "http") dropSuffix(":80");
  if (scheme == "https") dropSuffix(":443");
  return hostport;
}

std::map<std::string, json::Any> errorDoc(const std::string& msg) { return {{"error", msg}}; }

}  // namespace

// Case-insensitive: "ON" gives "On", "detect" gives "DetectionOnly"; anything else, "off"
// included, gives "", which wafMode answers with 400.
std::string canonicalMode(const std::string& text) {
  std::string l = util::ToLowerASCII(text);
  if (l == "on") return "On";
  if (l == "detect" || l == "detectiononly" || l == "detection-only") return "DetectionOnly";
  return "";
}

bool crossSiteRequest(const Request& r) {
  if (util::ToLowerASCII(trim(r.Header("Sec-Fetch-Site"))) == "cross-site") return true;
  if (!r.HasHeader("Origin")) return false;
  std::string origin = util::ToLowerASCII(trim(r.Header("Origin")));
  auto sep = origin.find("://");
  // "null" (sandboxed or opaque origins) and anything unparsable name no
  // host of ours.
  if (sep == std::string::npos || sep == 0) return true;
  std::string scheme = origin.substr(0, sep);
  std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return true;
  std::string host = util::ToLowerASCII(trim(r.Header("Host")));
  if (host.empty()) return true;
  return hostOnly(authority, scheme) != hostOnly(host, scheme);
}

// Loopback hosts always pass. Otherwise only host parts are compared and ports ignored, so
// "agent:9000" matches an allowed "agent:80"; a bracketed IPv6 literal keeps its brackets, and an
// unclosed one is compared whole.
bool hostAllowed(const std::string& hostport, const std::vector<std::string>& allowed) {
  if (loopbackHost(hostport)) return true;
  // The host part: up to the port's colon, or the bracketed IPv6 literal.
  auto hostOf = [](const std::string& hp) {
    std::string h = util::ToLowerASCII(trim(hp));
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      return close == std::string::npos ? h : h.substr(0, close + 1);
    }
    return h.substr(0, h.find(':'));
  };
  const std::string host = hostOf(hostport);
  if (host.empty()) return false;
  for (const auto& a : allowed)
    if (hostOf(a) == host) return true;
  return false;
}

// The Host check applies only when the agent listens on loopback; on any other listen address
// every Host is accepted.
bool hostAccepted(const App& app, const Request& r) {
  if (!loopbackListen(app.Config.Server.Listen)) return true;
  return hostAllowed(trim(r.Header("Host")), app.Config.Server.AllowedHosts);
}

// wafMode passes only canonicalMode's output, so the SecRuleEngine line holds "On" or
// "DetectionOnly".
std::string overlayContent(const std::string& mode) {
  return "# Quorix GateWarden generated WAF engine mode overlay.\n"
         "# Managed by GateWarden Agent API after nginx -t validation.\n"
         "\n"
         "SecRuleEngine " +
         mode + "\n";
}

// The temporary file sits in the target's own directory so rename replaces the target in one step.
// It is written, fsynced and closed first, so the target is either the old file or the whole new
// one. Each failure after mkostemp unlinks the temporary file.
util::Error writeFileAtomic(const std::string& path, const std::string& data, unsigned perm) {
  const std::string dir = parentDir(path);
  // The temporary name never matches the overlay pattern "*.before.conf"
  // nor "*.conf", so neither nginx nor the collector can pick it up.
  std::string tmp = dir + "/.gatewarden-overlay-XXXXXX";
  // mkostemp fills in the XXXXXX of tmp in place and creates the file 0600, which the fchmod below
  // changes to perm.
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

CommandResult runCommand(const util::Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) {
  auto run = util::Run(ctx, program, args);
  return CommandResult{std::move(run.raw), std::move(run.err)};
}

// Answers 500 with applied false when the client left during the lock wait, the file cannot be
// written, nginx -t fails or the reload fails; otherwise 200.
ModeResult applyWAFMode(const App& app, const util::Context& ctx, const std::string& mode) {
  const std::string path = kOverlayPath;
  CommandResult test;
  CommandResult reload;
  {
    std::lock_guard<std::mutex> lock(switchMu);
    // A request whose client left while it waited for the lock changes nothing.
    if (ctx.Done()) return {errorDoc(ctx.Err()), 500};

    // Read before writing so a failed nginx -t can restore these exact bytes; nullopt makes the
    // rollback remove the file instead.
    std::optional<std::string> previous = readWhole(path);
    if (auto err = mkdirAll(parentDir(path), 0755)) return {errorDoc(*err), 500};
    if (auto err = writeFileAtomic(path, overlayContent(mode), 0644)) return {errorDoc(*err), 500};

    test = runCommand(ctx, kNginxProgram, {"-t"});
    if (test.err) {
      if (previous) {
        writeFileAtomic(path, *previous, 0644);
      } else {
        ::unlink(path.c_str());
      }
      return {{{"applied", false},
               {"error", *test.err},
               {"nginxTestOutput", test.output},
               {"requestedMode", mode},
               {"schema", std::string(kWAFModeSchema)},
               {"validated", false}},
              500};
    }

    // From here on the overlay stays even if the reload fails, so that answer reports validated
    // true and applied false.
    reload = runCommand(ctx, kNginxProgram, {"-s", "reload"});
    if (reload.err) {
      return {{{"applied", false},
               {"error", *reload.err},
               {"nginxReloadOutput", reload.output},
               {"nginxTestOutput", test.output},
               {"requestedMode", mode},
               {"schema", std::string(kWAFModeSchema)},
               {"validated", true}},
              500};
    }
  }

  // Collected outside the lock, so "mode" may already show a later switch by another request,
  // while "requestedMode" is this request's.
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

// Any method other than POST only reads. For POST the query's mode wins over the body's "mode"; an
// unparsable body or a non-string mode is ignored, so "?mode=detect" applies DetectionOnly.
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
    writeJSON(w, 200, doc);
    return;
  }
  if (app.Config.Server.ReadOnly) {
    writeError(w, 405, "read-only API");
    return;
  }
  if (crossSiteRequest(r) || !hostAccepted(app, r)) {
    writeError(w, 403, "cross-origin request refused");
    return;
  }

  std::string bodyMode;
  auto parsed = json::Parse(r.body, json::NumberMode::Float64);
  if (!parsed.err) {
    if (const json::Value* m = parsed.value.find("mode"); m != nullptr && m->is_string()) bodyMode = m->as_string();
  }
  std::string requested = trim(r.Query("mode"));
  if (requested.empty()) requested = bodyMode;
  std::string mode = canonicalMode(requested);
  if (mode.empty()) {
    writeError(w, 400, "mode must be On or DetectionOnly");
    return;
  }
  ModeResult res = applyWAFMode(app, r.ctx, mode);
  writeJSON(w, res.status, res.doc);
}

}  // namespace gatewarden::server
