// Whether the overlays on disk are loaded by the running nginx: the pid
// directive of the dump, /proc of a fixture directory, and the overlays'
// modification times.
#include "internal/collectors/waf/workers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/util/files.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

TEST(PidFileFromDump, MainContextDirective) {
  struct Case {
    std::string dump;
    std::string want;
  } cases[] = {
      {"# configuration file /etc/nginx/nginx.conf:\nuser www-data;\npid /run/nginx.pid;\n", "/run/nginx.pid"},
      {"  pid\t\"/tmp/edge dir/nginx.pid\" ;  # quoted, blanks\n", "/tmp/edge dir/nginx.pid"},
      {"pid '/x/y.pid';", "/x/y.pid"},
      {"#pid /commented.pid;\npid /real.pid;\n", "/real.pid"},
      {"pid logs/nginx.pid;\n", ""},  // relative to a prefix the dump does not name
      {"pidfile /x.pid;\npid_path /y;\n", ""},
      {"pid /no/semicolon\n", ""},
      {"worker_processes 1;\nevents {}\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pidFileFromDump(c.dump), c.want) << c.dump;
}

TEST(ParseProcStat, CommWithBlanksAndParenthesesAndShortLines) {
  const std::string tail = " 20 0 1 0 123456 10000 100 18446744073709551615";
  auto st = parseProcStat("4242 (nginx) S 4241 4241 4241 0 -1 4194624 100 0 0 0 0 0 0 0" + tail + "\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "nginx");
  EXPECT_EQ(st->ppid, 4241);
  EXPECT_EQ(st->startTicks, 123456u);

  st = parseProcStat("7 (a) b (c) R 1 7 7 0 -1 4194624 100 0 0 0 0 0 0 0" + tail);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) b (c");
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->startTicks, 123456u);

  for (const std::string& bad : {std::string(""), std::string("4242 nginx S 1"), std::string("4242 (nginx) S 1 2 3"),
                                std::string("4242 (nginx) S x 4241 4241 0 -1 4194624 100 0 0 0 0 0 0 0") + tail,
                                std::string("4242 (nginx) S 1 1 1 0 -1 4194624 100 0 0 0 0 0 0 0 20 0 1 0 -5")})
    EXPECT_FALSE(parseProcStat(bad)) << bad;
}

// /proc/PID/{stat,cmdline} (and the master's children list) in a directory.
class FakeProc {
 public:
  FakeProc() { view.root = dir.path() + "/proc"; view.bootedAt = std::chrono::system_clock::time_point(1700000000s); }
  void Process(int64_t pid, int64_t ppid, uint64_t startTicks, const std::string& title) {
    const std::string p = "proc/" + std::to_string(pid);
    dir.Write(p + "/stat", std::to_string(pid) + " (nginx) S " + std::to_string(ppid) +
                               " 1 1 0 -1 4194624 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(startTicks) +
                               " 10000 100\n");
    std::string cmdline = title;
    cmdline.append(16, '\0');  // nginx pads the title it writes over its arguments
    dir.Write(p + "/cmdline", cmdline);
  }
  void Children(int64_t pid, const std::string& list) {
    const std::string p = std::to_string(pid);
    dir.Write("proc/" + p + "/task/" + p + "/children", list);
  }
  TimePoint At(uint64_t ticks) const { return view.bootedAt + std::chrono::milliseconds(ticks * 10); }

  TempDir dir;
  ProcView view;
};

TEST(NginxWorkers, TheYoungestRunningWorkerOfTheMaster) {
  FakeProc proc;
  proc.Process(100, 1, 1000, "nginx: master process /usr/sbin/nginx -c /etc/nginx/nginx.conf");
  proc.Process(101, 100, 5000, "nginx: worker process");
  proc.Process(102, 100, 9000, "nginx: worker process");
  proc.Process(103, 100, 12000, "nginx: worker process is shutting down");  // the old configuration
  proc.Process(104, 100, 13000, "nginx: cache manager process");
  proc.Process(105, 99, 14000, "nginx: worker process");  // another master's
  proc.Process(200, 1, 500, "/usr/bin/python3 app.py");

  // Without the kernel's children list, by a scan of every parent.
  auto w = nginxWorkers(proc.view, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->masterPid, 100);
  EXPECT_EQ(w->workers, 2);
  EXPECT_EQ(w->newestStart, proc.At(9000));

  // With it; a pid it lists that has gone or was reused is skipped.
  proc.Children(100, "101 102 103 104 105 999\n");
  w = nginxWorkers(proc.view, 100);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->workers, 2);
  EXPECT_EQ(w->newestStart, proc.At(9000));

  EXPECT_FALSE(nginxWorkers(proc.view, 200)) << "not an nginx master";
  EXPECT_FALSE(nginxWorkers(proc.view, 101)) << "a worker is no master";
  EXPECT_FALSE(nginxWorkers(proc.view, 4242)) << "no such process";
  EXPECT_FALSE(nginxWorkers(proc.view, 0));
  proc.Process(300, 1, 100, "nginx: master process nginx");
  proc.Process(301, 300, 200, "nginx: worker process is shutting down");
  EXPECT_FALSE(nginxWorkers(proc.view, 300)) << "no running worker";
}

void setMtime(const std::string& path, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(OverlayApplied, FilesChangedAfterTheWorkersStartedArePending) {
  FakeProc proc;
  proc.Process(100, 1, 1000, "nginx: master process /usr/sbin/nginx");
  proc.Process(101, 100, 9000, "nginx: worker process");
  const std::string pidFile = proc.dir.Write("run/nginx.pid", "100\n");
  const std::string dump = "# configuration file /etc/nginx/nginx.conf:\npid " + pidFile + ";\n";
  const std::string overlays = proc.dir.path() + "/waf/*.before.conf";
  // The workers started `ago` before now.
  auto startedAgo = [&](std::chrono::milliseconds ago) {
    proc.view.bootedAt = std::chrono::system_clock::now() - ago - std::chrono::milliseconds(9000 * 10);
    return proc.At(9000);
  };

  // No overlay: known, nothing pending.
  TimePoint workers = startedAgo(-1s);
  OverlayApplied a = overlayApplied(proc.view, dump, overlays);
  EXPECT_TRUE(a.known);
  EXPECT_FALSE(a.pending);
  EXPECT_FALSE(a.overlayModifiedAt);
  EXPECT_EQ(a.workersStartedAt, workers);

  const std::string placeholder = proc.dir.Write("waf/00-placeholder.before.conf", "# nothing\n");
  const std::string overlay = proc.dir.Write("waf/10-quorix-waf-engine.before.conf", "SecRuleEngine On\n");
  const std::string rules = proc.dir.Write("modsecurity.conf", "SecRuleEngine On\n");
  proc.dir.Write("waf/.gatewarden-overlay-x1y2z3", "SecRuleEngine DetectionOnly\n");  // not an overlay
  // Modification times say nothing: one set far ahead, one set back.
  const TimePoint ahead = std::chrono::system_clock::now() + 1h;
  setMtime(placeholder, ahead);
  setMtime(overlay, std::chrono::system_clock::now() - 2h);
  setMtime(rules, std::chrono::system_clock::now() - 2h);

  // Written before the workers started, or within the slack of the start
  // time's resolution: loaded.
  for (std::chrono::milliseconds ago : {std::chrono::milliseconds(-1000), std::chrono::milliseconds(10)}) {
    workers = startedAgo(ago);
    a = overlayApplied(proc.view, dump, overlays, {rules});
    EXPECT_TRUE(a.known);
    EXPECT_FALSE(a.pending) << ago.count();
    EXPECT_TRUE(a.pendingPaths.empty());
    EXPECT_EQ(a.overlayModifiedAt, ahead)<< "the newest overlay's modification time";
  }

  // Changed after: every file nginx reads counts, the mode overlays and the
  // rules files alike, whatever their modification time says.
  workers = startedAgo(1h);
  a = overlayApplied(proc.view, dump, overlays, {rules, rules});
  EXPECT_TRUE(a.pending);
  EXPECT_EQ(a.pendingPaths, (std::vector<std::string>{placeholder, overlay, rules}));

  // A file the engine switch put back as nginx loaded it is no change,
  // until it changes again.
  noteRestored(overlay);
  noteRestored(rules);
  a = overlayApplied(proc.view, dump, overlays, {rules});
  EXPECT_EQ(a.pendingPaths, std::vector<std::string>{placeholder});
  proc.dir.Write("modsecurity.conf", "SecRuleEngine DetectionOnly\n");
  a = overlayApplied(proc.view, dump, overlays, {rules});
  EXPECT_EQ(a.pendingPaths, (std::vector<std::string>{placeholder, rules}));

  // Whatever hides the master makes it unknown.
  ASSERT_EQ(::mkfifo((proc.dir.path() + "/run/fifo.pid").c_str(), 0600), 0);
  for (const std::string& bad :
       {std::string("worker_processes 1;\n"), "pid " + proc.dir.path() + "/run/missing.pid;\n",
        "pid " + proc.dir.path() + "/run/fifo.pid;\n", "pid " + proc.dir.path() + "/run;\n"}) {
    a = overlayApplied(proc.view, bad, overlays);
    EXPECT_FALSE(a.known) << bad;
    EXPECT_FALSE(a.pending);
    EXPECT_FALSE(a.workersStartedAt);
  }
  for (const char* content : {"", "abc\n", "-100\n", "4242\n", "101\n"}) {
    proc.dir.Write("run/nginx.pid", content);
    EXPECT_FALSE(overlayApplied(proc.view, dump, overlays).known) << content;
  }
}

// The system's clock mapping: this process's own start lies between the
// moment its program was written and now.
TEST(ProcView, SystemClockMapsStartTicksOntoTheWallClock) {
  const ProcView v = ProcView::System();
  auto rd = util::ReadFileSmall("/proc/self/stat", 4096);
  ASSERT_FALSE(rd.err);
  auto st = parseProcStat(rd.text);
  ASSERT_TRUE(st);
  const TimePoint started =
      v.bootedAt + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(
                       static_cast<double>(st->startTicks) / static_cast<double>(v.ticksPerSecond)));
  struct stat exe {};
  ASSERT_EQ(::stat("/proc/self/exe", &exe), 0);
  const TimePoint built(std::chrono::seconds(exe.st_mtim.tv_sec));
  EXPECT_LE(started, std::chrono::system_clock::now());
  EXPECT_GE(started + 1s, built);
}

}  // namespace
}  // namespace gatewarden::waf
