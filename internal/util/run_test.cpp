#include "internal/util/run.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace gatewarden::util
