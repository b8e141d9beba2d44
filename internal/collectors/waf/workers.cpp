/*
 * Decides whether nginx's running workers have loaded the files ModSecurity reads. overlayApplied
 * takes the pid file path from the nginx -T dump, reads the master pid and checks its /proc title.
 * It then takes the newest "nginx: worker process" child, converting its start ticks to wall time
 * using ProcView's boot time and tick rate. A watched or overlay file whose change time is later
 * than that start plus kPendingSlack is pending. The exception is a file that noteRestored
 * recorded with the same inode and change time. Those records are shared process-wide under a
 * mutex and capped at 64.
 */
#include "internal/collectors/waf/workers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal/collectors/waf/collector.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::waf {

namespace {

// Bounds of the probe: what it reads of each file and how many processes it
// looks at.
constexpr int64_t kStatLimit = 4096;
constexpr int64_t kCmdlineLimit = 256;
constexpr int64_t kPidFileLimit = 64;
// The kernel children list is read up to 65536 bytes and at most 4096 pids are kept. The fallback
// scan stops after 2^20 /proc entries.
constexpr int64_t kChildrenLimit = 65536;
constexpr size_t kMaxChildren = 4096;
constexpr size_t kMaxProcEntries = 1 << 20;

// Accepts only a whole positive decimal after trimming: " 812\n" gives 812, while "12a", "0", "-5"
// and "" give nullopt.
std::optional<int64_t> parsePid(std::string_view s) {
  s = util::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::string readSmall(const std::string& path, int64_t limit) {
  auto rd = util::ReadFileSmall(path, limit);
  // A failed read yields "", which every caller then rejects: parsePid and parseProcStat return
  // nullopt, and a title no longer matches.
  return rd.err ? std::string() : std::move(rd.text);
}

// The process title nginx writes over its arguments ("nginx: worker
// process"), NULs turned into blanks.
std::string title(const ProcView& proc, int64_t pid) {
  // nginx's title overwrites argv, and cmdline keeps NUL separators, hence the replacement below;
  // only the first 256 bytes are read.
  std::string t = readSmall(proc.root + "/" + std::to_string(pid) + "/cmdline", kCmdlineLimit);
  for (char& c : t)
    if (c == '\0') c = ' ';
  return std::string(util::TrimSpace(t));
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The children of pid: from its task's children list where the kernel keeps
// one, otherwise by a scan of every process's parent.
std::vector<int64_t> childrenOf(const ProcView& proc, int64_t pid) {
  std::vector<int64_t> out;
  const std::string p = std::to_string(pid);
  // /proc/<pid>/task/<pid>/children lists the main thread's children as space-separated pids, such
  // as "812 813 ".
  auto list = util::ReadFileSmall(proc.root + "/" + p + "/task/" + p + "/children", kChildrenLimit);
  if (!list.err) {
    size_t i = 0;
    const std::string& s = list.text;
    while (i < s.size() && out.size() < kMaxChildren) {
      while (i < s.size() && s[i] == ' ') ++i;
      size_t start = i;
      while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
      // An empty token between consecutive blanks fails parsePid and is skipped.
      if (auto c = parsePid(std::string_view(s).substr(start, i - start))) out.push_back(*c);
      if (i < s.size() && s[i] == '\n') ++i;
    }
    return out;
  }
  // Fallback: every numeric /proc entry's stat is read and its ppid compared; entries like "self"
  // fail parsePid.
  DIR* d = ::opendir(proc.root.c_str());
  if (d == nullptr) return out;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    // seen counts every entry, non-numeric ones included, so the scan ends even on a huge /proc.
    if (++seen > kMaxProcEntries || out.size() >= kMaxChildren) break;
    auto child = parsePid(e->d_name);
    if (!child) continue;
    auto st = parseProcStat(readSmall(proc.root + "/" + e->d_name + "/stat", kStatLimit));
    if (st && st->ppid == pid) out.push_back(*child);
  }
  ::closedir(d);
  return out;
}

// stat times are epoch-based, so they convert straight to system-clock time points.
TimePoint timeOf(const timespec& t) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(t.tv_sec) +
                                                                   std::chrono::nanoseconds(t.tv_nsec)));
}

// Missing and non-regular files are skipped; nullopt when none is left.
std::optional<TimePoint> newestModified(const std::vector<std::string>& files) {
  std::optional<TimePoint> newest;
  for (const auto& path : files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto at = timeOf(st.st_mtim);
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

// Paths the engine switch restored, with the identity and change time they
// had then. Bounded: the oldest note goes first.
struct RestoredMark {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctimeSec = 0;
  long ctimeNsec = 0;
};
// noteRestored drops the oldest mark once 64 are held.
constexpr size_t kMaxRestored = 64;
std::mutex restoredMu;
std::deque<RestoredMark> restored;

// Matched by identity, not name: the same file may be reached under
// another path (a bind mount, a symbolic link in an include).
bool restoredUnchanged(const struct stat& st) {
  std::lock_guard lock(restoredMu);
  for (const auto& m : restored)
    if (m.dev == st.st_dev && m.ino == st.st_ino)
      return m.ctimeSec == st.st_ctim.tv_sec && m.ctimeNsec == st.st_ctim.tv_nsec;
  return false;
}

}  // namespace

// "pid /run/nginx.pid;" gives "/run/nginx.pid", and quotes are stripped. The first pid line
// decides, so a relative value returns "" without reading further.
std::string pidFileFromDump(std::string_view dump) {
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    std::string_view line = dump.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? dump.size() : nl + 1;
    line = util::TrimSpace(line);
    // "pid" and at least one blank; a "pid" inside a block is a
    // configuration error nginx -T would not have passed.
    if (line.size() < 5 || line.substr(0, 3) != "pid" || (line[3] != ' ' && line[3] != '\t')) continue;
    std::string_view v = line.substr(4);
    auto semi = v.find(';');
    if (semi == std::string_view::npos) continue;
    v = util::TrimSpace(v.substr(0, semi));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (v.empty() || v.front() != '/') return "";
    return std::string(v);
  }
  return "";
}

// comm lies between the first '(' and the last ')', since a command name may hold parentheses or
// blanks. In "812 (nginx) S 1 …", S is field 3 and 1, the ppid, is field 4.
std::optional<ProcStat> parseProcStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // After the comm: state (field 3), ppid (4), ..., starttime (22).
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  size_t i = 0;
  bool havePpid = false, haveStart = false;
  while (i < rest.size() && field < 22) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    // A truncated line stops the loop before field 22, leaving haveStart false and the result
    // nullopt.
    if (i == start) break;
    ++field;
    std::string_view tok = rest.substr(start, i - start);
    if (field == 4) {
      auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), st.ppid);
      havePpid = ec == std::errc() && end == tok.data() + tok.size();
    } else if (field == 22) {
      auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), st.startTicks);
      haveStart = ec == std::errc() && end == tok.data() + tok.size();
    }
  }
  if (!havePpid || !haveStart) return std::nullopt;
  return st;
}

ProcView ProcView::System() {
  ProcView v;
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto now = std::chrono::system_clock::now();
  // bootedAt is now minus the time since boot (CLOCK_BOOTTIME counts suspend too), so start ticks
  // since boot become wall time. If sysconf fails, 100 ticks per second is assumed.
  v.bootedAt = now - std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(boot.tv_sec) +
                                                                     std::chrono::nanoseconds(boot.tv_nsec));
  const long hz = ::sysconf(_SC_CLK_TCK);
  v.ticksPerSecond = hz > 0 ? hz : 100;
  return v;
}

std::optional<WorkerTimes> nginxWorkers(const ProcView& proc, int64_t masterPid) {
  if (masterPid <= 0 || proc.ticksPerSecond <= 0) return std::nullopt;
  // A stale pid file whose pid now belongs to another program fails here.
  if (!startsWith(title(proc, masterPid), "nginx: master process")) return std::nullopt;
  WorkerTimes w;
  w.masterPid = masterPid;
  std::optional<uint64_t> newest;
  for (int64_t child : childrenOf(proc, masterPid)) {
    auto st = parseProcStat(readSmall(proc.root + "/" + std::to_string(child) + "/stat", kStatLimit));
    // The stat is read after listing, so the ppid is rechecked in case the child exited and its
    // pid was reused.
    if (!st || st->ppid != masterPid) continue;
    // "nginx: worker process is shutting down" still runs the old
    // configuration; cache managers and loaders run none.
    if (title(proc, child) != "nginx: worker process") continue;
    ++w.workers;
    if (!newest || st->startTicks > *newest) newest = st->startTicks;
  }
  // No current worker means the running state is unknown, as for a missing master.
  if (!newest) return std::nullopt;
  // For example, 360000 start ticks at 100 Hz is 3600 s after boot.
  const auto sinceBoot = std::chrono::duration<double>(static_cast<double>(*newest) /
                                                       static_cast<double>(proc.ticksPerSecond));
  w.newestStart = proc.bootedAt + std::chrono::duration_cast<TimePoint::duration>(sinceBoot);
  return w;
}

// Records the file's inode and current change time, replacing an older mark for the same inode. A
// file that cannot be stat'ed is not recorded.
void noteRestored(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(restoredMu);
  std::erase_if(restored, [&](const RestoredMark& m) { return m.dev == st.st_dev && m.ino == st.st_ino; });
  if (restored.size() == kMaxRestored) restored.pop_front();
  restored.push_back(RestoredMark{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
}

OverlayApplied overlayApplied(const ProcView& proc, std::string_view dump, const std::string& overlayPattern,
                              const std::vector<std::string>& watched) {
  OverlayApplied out;
  const std::string pidFile = pidFileFromDump(dump);
  // Each early return leaves known false and every time unset.
  if (pidFile.empty()) return out;
  // Only a regular file is read: a FIFO or device named there must not
  // block or feed the probe.
  struct stat st {};
  if (::stat(pidFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto master = parsePid(readSmall(pidFile, kPidFileLimit));
  if (!master) return out;
  auto workers = nginxWorkers(proc, *master);
  if (!workers) return out;
  out.known = true;
  out.workersStartedAt = workers->newestStart;
  // overlayModifiedAt uses the newest mtime of a regular overlay, while pending below uses each
  // file's ctime, which also moves on metadata changes and cannot be set back with utime.
  const std::vector<std::string> overlays = globSorted(overlayPattern);
  out.overlayModifiedAt = newestModified(overlays);
  const TimePoint loaded = workers->newestStart + kPendingSlack;
  std::unordered_set<std::string> seen;
  auto check = [&](const std::string& path) {
    // A path that is both an overlay and watched is checked once.
    if (!seen.insert(path).second) return;
    struct stat fs {};
    if (::stat(path.c_str(), &fs) != 0) return;
    if (timeOf(fs.st_ctim) > loaded && !restoredUnchanged(fs)) out.pendingPaths.push_back(path);
  };
  for (const auto& p : overlays) check(p);
  for (const auto& p : watched) check(p);
  out.pending = !out.pendingPaths.empty();
  return out;
}

}  // namespace gatewarden::waf
