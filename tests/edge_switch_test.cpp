// The engine switch of the agent beside a real edge (scripts/edge.sh): the
// agent runs in a private mount namespace where /usr/sbin/nginx and /var/lib
// are this edge's (scripts/edge.sh isolate), switches the mode the edge
// runs, and reports what nginx has loaded; nothing of the host changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/real_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kApi = "/gatewarden/api/v1";
const std::string kModePath = kApi + "/waf/mode";
// An attack detection lets through and blocking answers 403.
const std::string kAttack = EdgeAttacks()[0].target;

int64_t num(const Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }


// ---------------------------------------------------------------- engine switch

TEST(RealEdge, EngineSwitchReloadsTheEdgeAndABrokenOverlayIsRolledBack) {
  REQUIRE_EDGE(true);
  RealEdge edge("DetectionOnly", true);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();

  Value before = ParseDoc(agent.Get(kModePath));
  EXPECT_EQ(before.get("mode").as_string(), "DetectionOnly");
  EXPECT_TRUE(before.get("writable").as_bool());
  EXPECT_NE(FindAlert(ParseDoc(agent.Get(kApi + "/alerts")).get("alerts"), "waf_detection_only"), nullptr);
  EXPECT_EQ(edge.Send(kAttack), 200) << "detection only lets the attack through";

  // On: nginx tests the overlay, reloads, and the next attack is blocked.
  auto workers = edge.workers();
  HttpResponse on = agent.Post(kModePath + "?mode=on");
  ASSERT_EQ(on.status, 200) << on.body;
  Value onDoc = ParseDoc(on);
  EXPECT_TRUE(onDoc.get("applied").as_bool());
  EXPECT_TRUE(onDoc.get("validated").as_bool());
  EXPECT_EQ(onDoc.get("mode").as_string(), "On");
  EXPECT_NE(onDoc.get("nginxTestOutput").as_string().find("test is successful"), std::string::npos)
      << onDoc.get("nginxTestOutput").as_string();
  EXPECT_NE(ReadFile(edge.overlayPath()).find("\nSecRuleEngine On\n"), std::string::npos);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(kAttack), 403) << "the reloaded edge blocks";
  // The status tree counts the reload nginx logged.
  EXPECT_EQ(num(ParseDoc(agent.Get(kApi + "/nginx/status-tree")).get("generation")), 2);
  // The window still holds the attack that passed while detecting: drift.
  Value dash = ParseDoc(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(dash.get("mode").as_string(), "On");
  EXPECT_EQ(num(dash.get("window").get("blockingNotEffective")), 1);
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Drift detected");

  // Back to detection only (the body form of the request).
  workers = edge.workers();
  HttpResponse det = agent.Post(kModePath, R"({"mode":"DetectionOnly"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(det.status, 200) << det.body;
  EXPECT_EQ(ParseDoc(det).get("mode").as_string(), "DetectionOnly");
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(kAttack), 200);
  const std::string detectionOverlay = ReadFile(edge.overlayPath());

  // A broken overlay beside the agent's: nginx -t fails, the agent puts its
  // overlay back byte for byte, nothing reloads and the edge keeps serving in
  // the mode it had.
  const std::string broken = edge.env("OVERLAY_DIR") + "/20-broken.before.conf";
  {
    TempDir scratch;  // written, then moved in place
    std::string tmp = scratch.Write("broken", "SecRuleEngine Sometimes\n");
    ASSERT_EQ(std::rename(tmp.c_str(), broken.c_str()), 0);
  }
  workers = edge.workers();
  HttpResponse bad = agent.Post(kModePath + "?mode=On");
  EXPECT_EQ(bad.status, 500) << bad.body;
  Value badDoc = ParseDoc(bad);
  EXPECT_FALSE(badDoc.get("applied").as_bool());
  EXPECT_FALSE(badDoc.get("validated").as_bool());
  EXPECT_NE(badDoc.get("nginxTestOutput").as_string().find("20-broken.before.conf"), std::string::npos)
      << badDoc.get("nginxTestOutput").as_string();
  EXPECT_EQ(ReadFile(edge.overlayPath()), detectionOverlay);
  EXPECT_EQ(edge.workers(), workers) << "a failed test must not reload";
  EXPECT_EQ(edge.Send("/"), 200);
  EXPECT_EQ(edge.Send(kAttack), 200) << "still detection only";
  EXPECT_EQ(ParseDoc(agent.Get(kModePath)).get("mode").as_string(), "DetectionOnly");
  ASSERT_EQ(std::remove(broken.c_str()), 0);

  // The audit log tells the modes apart: one blocked, three only detected.
  Value audit = ParseDoc(agent.Get(kApi + "/waf/audit/summary"));
  EXPECT_EQ(num(audit.get("eventsAnalyzed")), 4);
  EXPECT_EQ(num(audit.get("blocked")), 1);
  EXPECT_EQ(num(audit.get("detected")), 3);
  EXPECT_EQ(num(audit.get("blockingNotEffective")), 3);
  Value after = ParseDoc(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(after.get("blockingStatus").as_string(), "Detection only");
  EXPECT_EQ(num(ParseDoc(agent.Get(kApi + "/nginx/logs/summary")).get("eventsAnalyzed")), edge.sent());
}

// nginx's pid file names no process while it lives (as if it had been
// moved away), so "nginx -s reload" cannot reach the master; the file comes
// back when it ends, also when a test stops early (the edge is stopped
// through it). The file itself stays: the edge's watcher takes a missing one
// for a stopped edge.
class PidFileHidden {
 public:
  explicit PidFileHidden(std::string path) : path_(std::move(path)), saved_(ReadFile(path_)) {
    TempDir scratch;
    std::string tmp = scratch.Write("nginx.pid", "moved-away\n");
    ok_ = !saved_.empty() && std::rename(tmp.c_str(), path_.c_str()) == 0;
  }
  ~PidFileHidden() {
    if (!ok_) return;
    TempDir scratch;
    std::string tmp = scratch.Write("nginx.pid", saved_);
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) ADD_FAILURE() << "cannot restore " << path_;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  std::string saved_;
  bool ok_ = false;
};

// What the agent reports must be what nginx runs. A reload that fails (the
// pid file does not lead to nginx) puts the previous overlay back, so the files still name
// the running mode; an overlay nginx has not loaded (as a killed agent would
// leave it, written but never reloaded) is reported as pending, with an
// alert, until a reload loads it.
TEST(RealEdge, FailedReloadRollsBackAndAnOverlayNotLoadedIsPending) {
  REQUIRE_EDGE(true);
  RealEdge edge("DetectionOnly", true);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();
  const std::string pidFile = edge.dir() + "/nginx.pid";

  // The running workers are found and have loaded every overlay there is.
  Value status = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  ASSERT_NE(status.find("modePending"), nullptr) << "the workers of the edge's nginx were not found";
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_NE(status.find("workersStartedAt"), nullptr);

  // The pid file has moved: the test passes, the reload cannot signal nginx,
  // and the overlay the agent wrote is taken away again (there was none).
  auto workers = edge.workers();
  ASSERT_FALSE(workers.empty());
  auto hidden = std::make_unique<PidFileHidden>(pidFile);
  ASSERT_TRUE(hidden->ok());
  HttpResponse failed = agent.Post(kModePath + "?mode=on");
  ASSERT_EQ(failed.status, 500) << failed.body;
  Value doc = ParseDoc(failed);
  EXPECT_FALSE(doc.get("applied").as_bool());
  EXPECT_TRUE(doc.get("validated").as_bool());
  EXPECT_TRUE(doc.get("rolledBack").as_bool());
  EXPECT_EQ(doc.find("rollbackError"), nullptr);
  EXPECT_EQ(doc.get("error").as_string(), "exit status 1");
  EXPECT_NE(doc.get("nginxReloadOutput").as_string().find("invalid PID"), std::string::npos)
      << doc.get("nginxReloadOutput").as_string();
  EXPECT_NE(doc.get("nginxTestOutput").as_string().find("test is successful"), std::string::npos);
  EXPECT_FALSE(PathExists(edge.overlayPath()));
  EXPECT_EQ(edge.Send(kAttack), 200) << "nginx still only detects";
  // Without the pid file the running master is unknown: nothing is claimed.
  status = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_EQ(status.find("modePending"), nullptr);
  hidden.reset();
  EXPECT_EQ(edge.workers(), workers) << "nothing reloaded";

  // A switch that works, then a failed reload with an overlay before: it
  // comes back byte for byte, with its time, and counts as loaded.
  workers = edge.workers();
  ASSERT_EQ(agent.Post(kModePath + "?mode=detect").status, 200);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  const std::string before = ReadFile(edge.overlayPath());
  struct stat st {};
  ASSERT_EQ(::stat(edge.overlayPath().c_str(), &st), 0);
  const timespec mtimeBefore = st.st_mtim;
  workers = edge.workers();
  hidden = std::make_unique<PidFileHidden>(pidFile);
  ASSERT_TRUE(hidden->ok());
  failed = agent.Post(kModePath, R"({"mode":"On"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(ParseDoc(failed).get("rolledBack").as_bool());
  hidden.reset();
  EXPECT_EQ(ReadFile(edge.overlayPath()), before);
  ASSERT_EQ(::stat(edge.overlayPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtimeBefore.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtimeBefore.tv_nsec);
  EXPECT_EQ(edge.workers(), workers);
  EXPECT_EQ(edge.Send(kAttack), 200);
  status = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(FindAlert(ParseDoc(agent.Get(kApi + "/alerts")).get("alerts"), "waf_mode_pending"), nullptr);

  // An overlay written and never reloaded: the files say On, nginx runs
  // DetectionOnly, and every view says the change is pending.
  {
    TempDir scratch;  // written, then moved in place as the agent does
    std::string tmp = scratch.Write("overlay", "SecRuleEngine On\n");
    ASSERT_EQ(std::rename(tmp.c_str(), edge.overlayPath().c_str()), 0);
  }
  EXPECT_EQ(edge.Send(kAttack), 200) << "nginx has not loaded it";
  status = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "On");
  EXPECT_TRUE(status.get("modePending").as_bool());
  EXPECT_GT(status.get("overlayModifiedAt").as_string(), status.get("workersStartedAt").as_string());
  Value alerts = ParseDoc(agent.Get(kApi + "/alerts"));
  const Value* pending = FindAlert(alerts.get("alerts"), "waf_mode_pending");
  ASSERT_NE(pending, nullptr) << testing::PrintToString(AlertCodes(alerts.get("alerts")));
  EXPECT_EQ(pending->get("severity").as_string(), "warning");
  EXPECT_EQ(pending->get("details").get("mode").as_string(), "On");
  EXPECT_NE(alerts.get("status").as_string(), "ok");
  EXPECT_TRUE(ParseDoc(agent.Get(kModePath)).get("modePending").as_bool());
  Value dash = ParseDoc(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_TRUE(dash.get("modePending").as_bool());
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Mode change pending (nginx not reloaded)");
  EXPECT_TRUE(ParseDoc(agent.Get(kApi + "/overview")).get("waf").get("modePending").as_bool());

  // A switch reloads nginx: the mode is loaded and the alert ends.
  workers = edge.workers();
  ASSERT_EQ(agent.Post(kModePath + "?mode=on").status, 200);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(kAttack), 403);
  status = ParseDoc(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "On");
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(FindAlert(ParseDoc(agent.Get(kApi + "/alerts")).get("alerts"), "waf_mode_pending"), nullptr);
  EXPECT_EQ(ParseDoc(agent.Get(kApi + "/overview")).get("waf").find("modePending"), nullptr);
}

// ---------------------------------------------------------------- since the switch

// On, attacks; DetectionOnly, attacks; On again, attacks: the whole range
// still shows the drift of the detection-only attacks, the verdict since
// the last switch (read from the agent's mode journal) is that blocking
// works, and a range since the switch holds only the newest attacks.
TEST(RealEdge, VerdictSinceTheLastSwitchForgetsAnEarlierDrift) {
  REQUIRE_EDGE(true);
  RealEdge edge("On", true);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();
  auto switchTo = [&](const std::string& mode) {
    auto workers = edge.workers();
    HttpResponse res = agent.Post(kModePath + "?mode=" + mode);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
    // Audit times are whole seconds: the next attacks fall after the switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  };
  const std::string kDashboard = kApi + "/waf/dashboard";
  // The journal knows the mode from the first read on.
  EXPECT_EQ(ParseDoc(agent.Get(kModePath)).get("mode").as_string(), "On");
  ASSERT_EQ(edge.Send(kAttack), 403);
  switchTo("DetectionOnly");
  ASSERT_EQ(edge.Send(kAttack), 200);
  ASSERT_EQ(edge.Send(kAttack), 200);
  switchTo("On");
  ASSERT_EQ(edge.Send(kAttack), 403);
  ASSERT_EQ(edge.Send(kAttack), 403);

  Value whole = ParseDoc(agent.Get(kDashboard + "?last=1h"));
  EXPECT_EQ(whole.get("blockingStatus").as_string(), "Drift detected");
  EXPECT_EQ(num(whole.get("window").get("blockingNotEffective")), 2);
  Value since = ParseDoc(agent.Get(kDashboard + "?last=1h&verdictSince=switch"));
  EXPECT_EQ(since.get("blockingStatus").as_string(), "Blocking effective");
  EXPECT_FALSE(since.get("blockingDriftWarning").as_bool());
  EXPECT_TRUE(since.get("verdictSince").get("sinceSwitch").as_bool());
  // The window itself is still the asked range's.
  EXPECT_EQ(num(since.get("window").get("eventsAnalyzed")), 5);
  Value summary = ParseDoc(agent.Get(kApi + "/waf/audit/summary?since=switch"));
  EXPECT_EQ(num(summary.get("eventsAnalyzed")), 2);
  EXPECT_EQ(num(summary.get("blocked")), 2);
  Value withVerdict = ParseDoc(agent.Get(kApi + "/waf/audit/summary?verdict=true&verdictSince=switch"));
  EXPECT_EQ(withVerdict.get("blockingStatus").as_string(), "Blocking effective");

  // The journal: the first mode seen, then the agent's two switches.
  Value history = ParseDoc(agent.Get(kApi + "/waf/mode/history"));
  std::vector<std::string> changes;
  for (const auto& e : history.get("entries").as_array())
    changes.push_back(e.get("source").as_string() + ":" + e.get("mode").as_string());
  EXPECT_EQ(changes, (std::vector<std::string>{"configuration:On", "agent:DetectionOnly", "agent:On"}));
}

}  // namespace
