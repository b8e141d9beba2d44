#pragma once
// Whether the engine-mode overlays on disk are what nginx runs: the newest
// overlay file is compared with the start time of the newest worker process
// of the running nginx master. A reload starts new workers, so an overlay
// written after the newest worker started has not been loaded yet.
//
// The master is found through the pid file named by the configuration dump
// ("pid /run/nginx.pid;"); its workers are its children whose command line
// reads "nginx: worker process". Everything is read from /proc, a handful of
// small files, and nothing here ever fails: when the master or its workers
// cannot be found (no pid directive, no pid file, another pid namespace,
// /proc hidden), the answer is "unknown".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatewarden::waf {

using TimePoint = std::chrono::system_clock::time_point;

// The absolute path of the pid directive of a configuration dump (the main
// context's "pid PATH;", quotes removed), or "" when there is none or it is
// relative.
std::string pidFileFromDump(std::string_view dump);

// The fields of a /proc/PID/stat line this probe needs.
struct ProcStat {
  std::string comm;
  int64_t ppid = 0;
  uint64_t startTicks = 0;  // clock ticks since boot (field 22)
};
// Parses "pid (comm) state ppid ... starttime ..."; comm may hold blanks and
// parentheses. nullopt for anything else.
std::optional<ProcStat> parseProcStat(std::string_view text);

struct WorkerTimes {
  int64_t masterPid = 0;
  int workers = 0;           // running workers (not those shutting down)
  TimePoint newestStart{};   // start of the youngest of them
};

// Where /proc lives and how its clock maps onto the wall clock; the real
// system's by default, fixture directories in tests.
struct ProcView {
  std::string root = "/proc";
  TimePoint bootedAt{};      // wall-clock time of boot (CLOCK_BOOTTIME zero)
  int64_t ticksPerSecond = 100;
  static ProcView System();  // /proc, this moment's boot time, sysconf's tick rate
};

// The workers of the nginx master with this pid: nullopt when the process is
// not an nginx master or has no running worker.
std::optional<WorkerTimes> nginxWorkers(const ProcView& proc, int64_t masterPid);

// The files nginx reads for ModSecurity against the running workers.
struct OverlayApplied {
  bool known = false;    // false: the workers could not be found
  bool pending = false;  // a file changed after the newest worker started
  std::vector<std::string> pendingPaths;       // those files, overlays first
  std::optional<TimePoint> overlayModifiedAt;  // newest overlay file's modification time, if any
  std::optional<TimePoint> workersStartedAt;
};

// How much younger than the newest worker a change must be to count as
// not loaded: covers the tick resolution of the start time.
inline constexpr std::chrono::milliseconds kPendingSlack{50};

// dump: the configuration dump's output; overlayPattern: the overlay files;
// watched: more files nginx reads (rules files, included files). A change is judged by the change time, which no tool can
// set back (a modification time can be).
OverlayApplied overlayApplied(const ProcView& proc, std::string_view dump, const std::string& overlayPattern,
                              const std::vector<std::string>& watched = {});

// The engine switch put path (a file, or the directory it was removed from)
// back as the running nginx loaded it: its present change time is no
// change nginx has missed, until the path changes again.
void noteRestored(const std::string& path);

}  // namespace gatewarden::waf
