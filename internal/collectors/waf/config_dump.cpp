#include "internal/collectors/waf/config_dump.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/collectors/waf/nginx_conf.hpp"
#include "internal/util/run.hpp"

namespace gatewarden::waf {

namespace {

// What a file's metadata says about its content: a write changes the size
// or the modification time, a replacement the inode, and every change of
// either moves the change time, which no tool can set back.
struct FileMark {
  int err = 0;  // errno of a failed stat
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

FileMark markOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileMark{errno};
  return FileMark{0, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Every file a dump names and the directory of each (a file added next to
// them, as an "include dir/*.conf" would load, changes the directory).
std::vector<FileMark> marksOf(const std::vector<std::string>& files) {
  std::vector<FileMark> out;
  out.reserve(files.size() * 2);
  for (const auto& f : files) {
    out.push_back(markOf(f));
    out.push_back(markOf(parentDir(f)));
  }
  return out;
}

std::string searchPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

struct Kept {
  NginxTResult dump;
  std::vector<std::string> files;
  std::vector<FileMark> marks;
  std::string path;
  std::chrono::steady_clock::time_point at;
};

std::mutex keptMu;
std::optional<Kept> kept;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

NginxTResult nginxT(const util::Context& ctx) {
  auto run = util::Run(ctx, "nginx", {"-T"}, {.limit = std::chrono::seconds(2)});
  NginxTResult r;
  r.output = std::move(run.output);
  r.err = std::move(run.err);
  r.hasModSecurity = !r.err && contains(r.output, "modsecurity");
  return r;
}

std::vector<std::string> dumpedFiles(std::string_view dump) {
  std::vector<std::string> out;
  for (auto& f : splitDump(dump)) {
    if (out.size() == kMaxDumpedFiles) return {};
    out.push_back(std::move(f.path));
  }
  return out;
}

NginxTResult nginxTReused(const util::Context& ctx, std::chrono::nanoseconds maxAge) {
  if (maxAge <= std::chrono::nanoseconds::zero()) return nginxT(ctx);
  const std::string path = searchPath();
  {
    std::lock_guard lock(keptMu);
    if (kept && kept->path == path && std::chrono::steady_clock::now() - kept->at < maxAge &&
        marksOf(kept->files) == kept->marks)
      return kept->dump;
  }
  const auto at = std::chrono::steady_clock::now();
  const int64_t startedNs = nanos(std::chrono::system_clock::now());
  NginxTResult fresh = nginxT(ctx);
  std::vector<std::string> files = fresh.err ? std::vector<std::string>{} : dumpedFiles(fresh.output);
  // A file added to the directory of a wildcard include is read by nginx
  // even when that directory was empty when the dump was taken.
  if (!files.empty())
    for (auto& dir : parseNginxDump(fresh.output).includeDirs) files.push_back(std::move(dir));
  std::vector<FileMark> marks = marksOf(files);
  // A file changed while nginx ran may be newer than what the dump holds:
  // such a dump is not kept. A second of slack covers file systems whose
  // time stamps lag the clock.
  bool settled = !files.empty();
  for (const auto& m : marks)
    if (m.err == 0 && m.ctimeNs >= startedNs - 1000000000) settled = false;
  std::lock_guard lock(keptMu);
  if (settled)
    kept = Kept{fresh, std::move(files), std::move(marks), path, at};
  else
    kept.reset();
  return fresh;
}

void forgetNginxT() {
  std::lock_guard lock(keptMu);
  kept.reset();
}

}  // namespace gatewarden::waf
