#include "internal/util/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

extern char** environ;

namespace gatewarden::util {

namespace {

// Output beyond this is read and dropped, so a runaway child cannot fill the
// agent's memory (an nginx -T dump of a large site is a few MiB).
constexpr size_t kMaxOutput = 64u << 20;
// Once the child has ended, how long to wait for the pipe to close: a
// grandchild that inherited the pipe may keep it open indefinitely.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(100);
// The longest single wait, so cancellation is seen promptly.
constexpr int kSliceMs = 50;


// The process-wide count of running children. A crowd of requests that each
// want hundreds of tool runs queues here instead of starting them all at
// once and starving the machine (and the edge beside it).
class ChildSlots {
 public:
  // Takes a slot; false when ctx ended first (nothing taken).
  bool acquire(const Context& ctx, bool bypass) {
    std::unique_lock lk(m_);
    for (;;) {
      if (ctx.Done()) {
        // A release may have woken this waiter: pass the turn on.
        if (running_ < max_) cv_.notify_one();
        return false;
      }
      if (bypass || running_ < max_) {
        ++running_;
        return true;
      }
      // Cancellation is not signalled, so the wait is cut in slices; a
      // deadline ends it on time.
      auto until = Clock::now() + std::chrono::milliseconds(kSliceMs);
      if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
      cv_.wait_until(lk, until);
    }
  }

  void release() {
    std::lock_guard lk(m_);
    --running_;
    cv_.notify_one();
  }

  void setMax(std::size_t n) {
    std::lock_guard lk(m_);
    max_ = n != 0 ? n : defaultMax();
    cv_.notify_all();
  }

  std::size_t max() {
    std::lock_guard lk(m_);
    return max_;
  }

  std::size_t running() {
    std::lock_guard lk(m_);
    return running_;
  }

  static std::size_t defaultMax() { return std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency()); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::size_t max_ = defaultMax();
};

ChildSlots& slots() {
  static ChildSlots s;
  return s;
}

// Holds a slot from a successful acquire until the child is reaped.
struct SlotHold {
  ~SlotHold() {
    if (held) slots().release();
  }
  bool held = false;
};

// Looks a program name up on PATH the way a shell does; "" when not found.
std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current directory.
    std::string cand = end > start ? path.substr(start, end - start) : std::string(1, '.');
    cand += '/';
    cand += name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    start = end + 1;
  }
  return {};
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return LowerFirstASCII(d);
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "wait status " + std::to_string(status);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};

// Waits for the child and returns its status; -1 with errno on failure.
int reap(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

void SetMaxChildProcesses(std::size_t n) { slots().setMax(n); }
std::size_t MaxChildProcesses() { return slots().max(); }
std::size_t RunningChildProcesses() { return slots().running(); }

RunResult Run(const Context& outer, const std::string& program, const std::vector<std::string>& args,
              RunOptions opts) {
  RunResult res;
  if (program.empty()) {
    res.err = "exec: no command";
    return res;
  }
  std::string exe = program;
  if (program.find('/') == std::string::npos) {
    exe = lookPath(program);
    if (exe.empty()) {
      res.err = "exec: \"" + program + "\": executable file not found in $PATH";
      return res;
    }
  }
  if (outer.Done()) {
    res.err = outer.Err();
    return res;
  }
  SlotHold slot;
  if (!(slot.held = slots().acquire(outer, opts.urgent))) {
    res.err = outer.Err();
    return res;
  }
  // The run's own limit starts now that it has its slot.
  const Context ctx = opts.limit > Duration::zero() ? outer.WithTimeout(opts.limit) : outer;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = "pipe: " + ErrnoText(errno);
    return res;
  }
  int rfd = fds[0], wfd = fds[1];

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  for (const auto& a : args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnErr = 0;
  {
    SpawnSetup s;
    // stdin from /dev/null; stdout and stderr share the pipe's write end so
    // the two streams arrive in the order they are written. Every other
    // descriptor of the agent is close-on-exec.
    ::posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&s.fa, wfd, 1);
    ::posix_spawn_file_actions_adddup2(&s.fa, wfd, 2);
    // Whatever else is open in the agent (a file another request reads, a
    // socket a library opened without close-on-exec) stays out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
    // Own process group, so a kill reaches grandchildren too; a clean signal
    // mask and default dispositions whatever the agent's threads use.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&s.attr, &none);
    ::posix_spawnattr_setsigdefault(&s.attr, &all);
    ::posix_spawnattr_setpgroup(&s.attr, 0);
    ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawnErr = ::posix_spawnp(&pid, exe.c_str(), &s.fa, &s.attr, argv.data(), environ);
  }
  ::close(wfd);
  if (spawnErr != 0) {
    ::close(rfd);
    res.err = "fork/exec " + exe + ": " + ErrnoText(spawnErr);
    return res;
  }
  ::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) | O_NONBLOCK);

  int pidfd = pidfdOpen(pid);
  std::string out;
  bool eof = false, exited = false, reaped = true;
  int status = 0;
  Clock::time_point exitedAt{};
  char buf[65536];

  auto drainPipe = [&] {
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n > 0) {
        size_t room = out.size() < kMaxOutput ? kMaxOutput - out.size() : 0;
        out.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      return;  // EOF, EAGAIN or an error
    }
  };
  auto checkExit = [&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      exited = true;
      exitedAt = Clock::now();
      reaped = r == pid;
    }
  };

  for (;;) {
    if (ctx.Done()) {
      // Kill the whole group (grandchildren too) while the child is not
      // yet reaped, so its process group id cannot have been reused.
      if (!exited) ::kill(-pid, SIGKILL);
      break;
    }
    if (!exited) checkExit();
    if (exited && (eof || Clock::now() - exitedAt >= kDrainAfterExit)) break;
    int timeout = kSliceMs;
    if (auto rem = ctx.Remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
      timeout = static_cast<int>(std::min<long long>(timeout, ms));
    }
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kDrainAfterExit - (Clock::now() - exitedAt)).count();
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left)));
    }
    pollfd pfds[2];
    nfds_t n = 0;
    if (!eof) pfds[n++] = pollfd{rfd, POLLIN, 0};
    if (!exited && pidfd >= 0) pfds[n++] = pollfd{pidfd, POLLIN, 0};
    int pr = ::poll(pfds, n, timeout);
    if (pr < 0 && errno != EINTR) break;
    if (!eof) drainPipe();
  }

  if (!exited) reaped = reap(pid, status) == 0;
  if (!eof) drainPipe();  // whatever is buffered already
  if (pidfd >= 0) ::close(pidfd);
  ::close(rfd);

  res.output = std::string(TrimSpace(out));
  res.raw = std::move(out);
  if (!reaped) {
    res.err = "wait: " + ErrnoText(ECHILD);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.err = waitStatusText(status);
  }
  return res;
}

}  // namespace gatewarden::util
