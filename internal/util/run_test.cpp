#include "internal/util/run.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>

#include "internal/util/files.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::util {
namespace {

using namespace std::chrono_literals;

RunResult sh(const Context& ctx, const std::string& script) { return util::Run(ctx, "sh", {"-c", script}); }

// True once pid is gone or a zombie (a container's init may not reap).
bool deadOrZombie(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Run, CombinedOutputAndExitErrors) {
  struct Case {
    std::string script;
    std::string output;
    std::string err;  // "" for none
  } cases[] = {
      {"printf a; printf b >&2; exit 3", "ab", "exit status 3"},
      {"printf 1; printf 2 >&2; printf 3; printf 4 >&2", "1234", ""},
      {"printf '\\n\\t  padded text \\n\\n'", "padded text", ""},
      {"echo partial; kill -TERM $$", "partial", "signal: terminated"},
      {"exit 0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = sh(Context::Background(), c.script);
    EXPECT_EQ(r.output, c.output);
    EXPECT_NE(r.raw.find(c.output), std::string::npos);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << *r.err;
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(*r.err, c.err);
    }
  }
}

TEST(Run, RawOutputKeepsSurroundingWhiteSpace) {
  RunResult r = sh(Context::Background(), "printf ' x \\n'; printf 'y\\n\\n' >&2");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.raw, " x \ny\n\n");
  EXPECT_EQ(r.output, "x \ny");
}

TEST(Run, ArgumentsArePassedVerbatim) {
  // No shell between Run and the program: metacharacters stay text.
  RunResult r = util::Run(Context::Background(), "printf", {"%s|%s", "$(id)", "a b;c"});
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.output, "$(id)|a b;c");
}

TEST(Run, MissingProgramsAreStartFailures) {
  RunResult r = util::Run(Context::Background(), "gw-no-such-program-here", {"-x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "exec: \"gw-no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(r.output, "");

  r = util::Run(Context::Background(), "/nonexistent/dir/prog", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "fork/exec /nonexistent/dir/prog: no such file or directory");
}

TEST(Run, ProgramsFromPATHAndExplicitPaths) {
  testsupport::TempDir dir;
  std::string script = dir.Write("bin/gw-fake-tool", "#!/bin/sh\necho \"tool $1\"\n", 0755);
  dir.Write("bin/gw-not-executable", "#!/bin/sh\necho no\n", 0644);

  RunResult r = util::Run(Context::Background(), script, {"direct"});
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.output, "tool direct");

  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + "/bin:" + oldPath).c_str(), 1);
  r = util::Run(Context::Background(), "gw-fake-tool", {"looked-up"});
  RunResult notExec = util::Run(Context::Background(), "gw-not-executable", {});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.output, "tool looked-up");
  ASSERT_TRUE(notExec.err);
  EXPECT_EQ(*notExec.err, "exec: \"gw-not-executable\": executable file not found in $PATH");
}

TEST(Run, StandardInputIsEmpty) {
  // cat would wait forever on an inherited terminal or pipe.
  RunResult r = util::Run(Context::Background(), "cat", {});
  EXPECT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.output, "");
}

TEST(Run, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec (as a library may do) is not
  // inherited either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // No pipeline: while a shell builds one it briefly holds the pipe's ends.
  RunResult r = sh(Context::Background(), "ls /proc/$$/fd");
  ::close(leaky);
  EXPECT_EQ(r.output, "0\n1\n2");
}

TEST(Run, DeadlineKillsTheChildAndItsGroup) {
  Context ctx = Context::Background().WithTimeout(300ms);
  // The grandchild prints its pid; both would run for 1000 s if not killed.
  RunResult r = sh(ctx, "sleep 1000 & echo $!; sleep 1000");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "signal: killed");
  ASSERT_FALSE(r.output.empty());
  int grandchild = std::stoi(r.output);
  EXPECT_TRUE(deadOrZombie(grandchild));
  if (!deadOrZombie(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(Run, CancellationKillsTheChild) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  RunResult r = sh(ctx, "echo waiting; exec sleep 1000");
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "signal: killed");
  EXPECT_EQ(r.output, "waiting");

  // A context that has already ended starts nothing.
  r = sh(ctx, "echo should-not-run");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "context canceled");
  EXPECT_EQ(r.output, "");
}

TEST(Run, ReturnsWhenAGrandchildKeepsThePipeOpen) {
  // The shell exits at once; its background child holds the pipe for 1000 s.
  RunResult r = sh(Context::Background(), "sleep 1000 & echo $!");
  ASSERT_FALSE(r.err) << *r.err;
  ASSERT_FALSE(r.output.empty());
  int grandchild = std::stoi(r.output);
  ::kill(grandchild, SIGKILL);
}

TEST(Run, ManyRunsInParallel) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        RunResult r = util::Run(Context::Background(), "echo", {want});
        if (!r.err && r.output == want) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}


// Restores the default child cap when a test ends.
struct CapGuard {
  explicit CapGuard(std::size_t n) { SetMaxChildProcesses(n); }
  ~CapGuard() { SetMaxChildProcesses(0); }
};

// A child that counts itself in and out of a shared counter (under flock)
// and writes the count it saw, so the file's largest number is the most
// children that ever ran at once.
const char* kCountedChild =
    "exec 9>>\"$0/lock\"; flock 9; n=$(( $(cat \"$0/n\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$0/n\"; "
    "echo $n >> \"$0/seen\"; flock -u 9; sleep 0.2; flock 9; echo $(( $(cat \"$0/n\") - 1 )) > \"$0/n\"";

int largestLine(const std::string& text) {
  int most = 0;
  std::istringstream in(text);
  for (int v; in >> v;) most = std::max(most, v);
  return most;
}

TEST(RunCap, ChildrenAcrossThreadsNeverExceedTheCap) {
  CapGuard cap(2);
  EXPECT_EQ(MaxChildProcesses(), 2u);
  testsupport::TempDir dir;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      failed += util::Run(Context::Background(), "sh", {"-c", kCountedChild, dir.path()}).err.has_value();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  const std::string seen = testsupport::ReadFile(dir.path() + "/seen");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 8) << seen;
  EXPECT_EQ(largestLine(seen), 2) << seen;
  EXPECT_EQ(RunningChildProcesses(), 0u);
}

TEST(RunCap, WaitingForASlotEndsWithTheContext) {
  CapGuard cap(1);
  testsupport::TempDir dir;
  Context holderCtx = Context::Background().WithCancel();
  std::thread holder([&] { util::Run(holderCtx, "sleep", {"30"}); });
  while (RunningChildProcesses() < 1) std::this_thread::sleep_for(5ms);

  const std::string marker = dir.path() + "/started";
  // A deadline and a cancellation each end the wait with their error, and
  // the program never starts.
  RunResult late = util::Run(Context::Background().WithTimeout(200ms), "touch", {marker});
  ASSERT_TRUE(late.err);
  EXPECT_EQ(*late.err, "context deadline exceeded");
  Context cancelled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  RunResult gone = util::Run(cancelled, "touch", {marker});
  canceller.join();
  ASSERT_TRUE(gone.err);
  EXPECT_EQ(*gone.err, "context canceled");
  EXPECT_FALSE(FileExists(marker));

  // A run that may not queue starts beside the full cap.
  RunResult urgent = util::Run(Context::Background(), "sh", {"-c", "echo now"}, {.urgent = true});
  EXPECT_FALSE(urgent.err);
  EXPECT_EQ(urgent.output, "now");

  // A queued run gets the slot once it frees; its own limit counts from its
  // start, not from the time it waited.
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    holderCtx.Cancel();
  });
  RunResult queued = util::Run(Context::Background(), "sh", {"-c", "echo after"}, {.limit = 1s});
  release.join();
  holder.join();
  EXPECT_FALSE(queued.err) << *queued.err;
  EXPECT_EQ(queued.output, "after");
  EXPECT_EQ(RunningChildProcesses(), 0u);
}

TEST(RunCap, OwnLimitEndsALongRun) {
  RunResult r = util::Run(Context::Background(), "sleep", {"30"}, {.limit = 100ms});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "signal: killed");
}

}  // namespace
}  // namespace gatewarden::util
