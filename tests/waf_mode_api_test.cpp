// The engine-mode switch of the built agent end to end over real HTTP: the
// overlay written, tested and reloaded through a fake nginx, roll-backs,
// cancellation and serialised switches. The agents run isolated (see
// tests/support/waf_edge.hpp): nothing on the real system is touched.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/waf_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

// Output of a shell command, used to list the overlay directory.
std::string shell(const std::string& cmd) { return RunShell(cmd).out; }

TEST(WafModeRoute, ReadOnlyAgentReportsAndRefusesWrites) {
  REQUIRE_NAMESPACES();
  // Default options: read-only and isolated, with a main configuration that says "SecRuleEngine
  // On".
  WafEdge edge({});
  auto g = edge.agent().Get(kWafModePath);
  ASSERT_EQ(g.status, 200) << g.raw;
  Value doc = ParseDoc(g);
  // The expected key list is in alphabetical order.
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"enabled", "mode", "overlayPath", "schema", "writable"}));
  EXPECT_FALSE(doc.get("writable").as_bool());
  EXPECT_TRUE(doc.get("enabled").as_bool());
  EXPECT_EQ(doc.get("mode").as_string(), "On");
  // The reported path is the one the agent sees inside its namespace; on disk the file is at
  // varlib/... below the root.
  EXPECT_EQ(doc.get("overlayPath").as_string(),
            "/var/lib/gatewarden/generated/waf/10-quorix-waf-engine.before.conf");
  EXPECT_EQ(doc.get("schema").as_string(), "quorix.gatewarden.waf.mode.v1");

  for (const char* method : {"POST", "PUT"}) {
    // An explicit zero Content-Length makes each write a complete request with no body.
    auto r = edge.agent().Request(method, kWafModePath + "?mode=DetectionOnly", "", {{"Content-Length", "0"}});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(ParseDoc(r).get("error").as_string(), "read-only API");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  // A refused write creates no directory and never runs nginx, so the fake nginx's log stays
  // empty.
  EXPECT_FALSE(PathExists(edge.path("varlib/gatewarden")));
  EXPECT_EQ(edge.log(), "");
}

TEST(WafModeRoute, SwitchWritesTheOverlayTestsAndReloads) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  // Writable() turns server.readOnly off, and the mode route reports that.
  ASSERT_TRUE(ParseDoc(edge.agent().Get(kWafModePath)).get("writable").as_bool());

  auto r = edge.agent().Post(kWafModePath + "?mode=DetectionOnly");
  ASSERT_EQ(r.status, 200) << r.raw;
  Value doc = ParseDoc(r);
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"applied", "enabled", "mode", "nginxReloadOutput",
                                                   "nginxTestOutput", "overlayPath", "requestedMode", "schema",
                                                   "validated"}));
  EXPECT_TRUE(doc.get("applied").as_bool());
  EXPECT_TRUE(doc.get("validated").as_bool());
  EXPECT_EQ(doc.get("requestedMode").as_string(), "DetectionOnly");
  // The mode is read back from the files: the overlay beats the main
  // configuration's "On".
  EXPECT_EQ(doc.get("mode").as_string(), "DetectionOnly");
  EXPECT_TRUE(doc.get("enabled").as_bool());
  // Both outputs are reported as nginx wrote them, final line feed included.
  EXPECT_EQ(doc.get("nginxTestOutput").as_string(),
            "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
            "nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
  // The fake reload prints nothing, so the reload output is empty.
  EXPECT_EQ(doc.get("nginxReloadOutput").as_string(), "");
  EXPECT_EQ(doc.get("schema").as_string(), "quorix.gatewarden.waf.mode.v1");

  EXPECT_EQ(edge.overlay(),
            "# Quorix GateWarden generated WAF engine mode overlay.\n"
            "# Managed by GateWarden Agent API after nginx -t validation.\n"
            "\n"
            "SecRuleEngine DetectionOnly\n");
  // The overlay file is 0644 and its directory 0755.
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kWafOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(edge.path("varlib/gatewarden/generated/waf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the overlay is left in its directory (no temporary files).
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");
  // The test step saw the new overlay's engine line, and the reload followed only after the test
  // ended.
  EXPECT_EQ(edge.log(),
            "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");

  Value after = ParseDoc(edge.agent().Get(kWafModePath));
  EXPECT_EQ(after.get("mode").as_string(), "DetectionOnly");
  // The general status route reads the same files and reports the same mode.
  EXPECT_EQ(ParseDoc(edge.agent().Get("/gatewarden/api/v1/waf/status")).get("mode").as_string(), "DetectionOnly");

  // On a writable agent PUT is still refused, but with "method not allowed" rather than "read-only
  // API": only POST switches the mode.
  auto put = edge.agent().Request("PUT", kWafModePath, "");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(ParseDoc(put).get("error").as_string(), "method not allowed");
}

// The request deadline bounds reads only: a switch whose nginx -t and
// reload each take longer than it still runs to its end.
TEST(WafModeRoute, RequestDeadlineDoesNotCutTheSwitch) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o = WafEdge::Writable();
  o.serverYaml = "  requestTimeout: 300ms\n";
  WafEdge edge(o);
  // Each fake nginx run waits 0.6 s, twice the 300 ms request timeout.
  edge.set("delay", "0.6");
  auto r = edge.agent().Post(kWafModePath + "?mode=DetectionOnly");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(ParseDoc(r).get("applied").as_bool());
  EXPECT_EQ(edge.log(),
            "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");
}

TEST(WafModeRoute, RequestedModeFromQueryOrBody) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  struct Case {
    std::string query;
    std::string body;
    int status;
    std::string mode;  // requestedMode, or "" for the 400 answer
  } cases[] = {
      {"", R"({"mode":"on"})", 200, "On"},
      {"", R"({"mode":"DETECT","other":1})", 200, "DetectionOnly"},
      {"", R"({"mode":"detection-only"})", 200, "DetectionOnly"},
      {"?mode=detectiononly", "", 200, "DetectionOnly"},
      {"?mode=%20on%20", "", 200, "On"},
      {"?mode=on", R"({"mode":"detect"})", 200, "On"},
      {"?mode=%20", R"({"mode":"detect"})", 200, "DetectionOnly"},
      {"", R"({"mode":" on "})", 400, ""},
      {"?mode=off", "", 400, ""},
      {"?mode=Off", R"({"mode":"on"})", 400, ""},
      {"", "", 400, ""},
      {"", "{\"mode\":", 400, ""},
      {"", R"({"mode":1})", 400, ""},
      {"", R"(["on"])", 400, ""},
  };
  // Every case runs against the same edge, so each success rewrites the overlay left by the case
  // before it.
  for (const auto& c : cases) {
    // The log from before the request lets a refused case prove that nginx did not run.
    std::string before = edge.log();
    auto r = edge.agent().Post(kWafModePath + c.query, c.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, c.status) << c.query << " " << c.body << "\n" << r.raw;
    Value doc = ParseDoc(r);
    if (c.status == 200) {
      EXPECT_EQ(doc.get("requestedMode").as_string(), c.mode) << c.query << " " << c.body;
      // Only the final engine line is compared, which skips the header lines of the overlay.
      EXPECT_EQ(edge.overlay().substr(edge.overlay().rfind("SecRuleEngine")), "SecRuleEngine " + c.mode + "\n");
    } else {
      EXPECT_EQ(KeysOf(doc), std::vector<std::string>{"error"});
      EXPECT_EQ(doc.get("error").as_string(), "mode must be On or DetectionOnly");
      EXPECT_EQ(edge.log(), before) << "nginx must not run for a refused mode";
    }
  }
}

TEST(WafModeRoute, FailedTestRollsBack) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  // Makes every fake nginx -t exit with status 1.
  edge.set("test_rc", "1");

  // No overlay before: none after.
  auto r = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = ParseDoc(r);
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"applied", "error", "nginxTestOutput", "requestedMode", "schema",
                                                   "validated"}));
  EXPECT_FALSE(doc.get("applied").as_bool());
  EXPECT_FALSE(doc.get("validated").as_bool());
  EXPECT_EQ(doc.get("error").as_string(), "exit status 1");
  EXPECT_NE(doc.get("nginxTestOutput").as_string().find("[emerg] unknown directive"), std::string::npos);
  EXPECT_EQ(doc.get("requestedMode").as_string(), "On");
  EXPECT_FALSE(edge.overlayExists());
  // The failed test stops the switch before any reload.
  EXPECT_EQ(edge.log(), "begin test\nseen SecRuleEngine On\nend test\n") << "nginx tested the new overlay, no reload";

  // An earlier overlay (with bytes the agent would never write) comes back
  // byte for byte.
  const std::string earlier = "SecRuleEngine DetectionOnly\r\n# hand edit\t\xc3\xa9 no final newline";
  edge.writeOverlay(earlier);
  // utimensat takes the access time first and the modification time second, so the mtime is set to
  // 1600000000 s plus 5 ns.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edge.path(kWafOverlayRel).c_str(), old, 0), 0);
  // The mode comes from a JSON body this time, and no Content-Type header is sent.
  r = edge.agent().Post(kWafModePath, R"({"mode":"On"})");
  ASSERT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(edge.overlay(), earlier);
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kWafOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << "its time too: it is no newer than the running nginx";
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // The rollback leaves no temporary file behind.
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");

  // An existing empty overlay is previous content too.
  edge.writeOverlay("");
  r = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(r.status, 500);
  EXPECT_TRUE(edge.overlayExists());
  EXPECT_EQ(edge.overlay(), "");
}

TEST(WafModeRoute, NginxThatCannotStartCountsAsAFailedTest) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  ::chmod(edge.nginxScript().c_str(), 0644);
  auto r = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = ParseDoc(r);
  EXPECT_FALSE(doc.get("validated").as_bool());
  EXPECT_NE(doc.get("error").as_string().find("permission denied"), std::string::npos) << r.body;
  // The overlay written for the test is removed again.
  EXPECT_FALSE(edge.overlayExists());
}

// A failed reload leaves nginx on the configuration it had, so the overlay
// goes back to what it was: the same bytes and modification time (the time
// that tells the overlay is loaded), or no file when there was none.
TEST(WafModeRoute, FailedReloadRestoresThePreviousOverlay) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  edge.writeOverlay(kWafOverlayOn);
  // Nanosecond times show that the rollback restores the modification time exactly, not rounded to
  // seconds.
  const timespec old[2] = {{1600000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edge.path(kWafOverlayRel).c_str(), old, 0), 0);
  // Makes the fake reload exit with status 1.
  edge.set("reload_rc", "1");
  auto r = edge.agent().Post(kWafModePath + "?mode=detect");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = ParseDoc(r);
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"applied", "error", "nginxReloadOutput", "nginxTestOutput",
                                                   "requestedMode", "rolledBack", "schema", "validated"}));
  EXPECT_FALSE(doc.get("applied").as_bool());
  EXPECT_TRUE(doc.get("validated").as_bool());
  EXPECT_TRUE(doc.get("rolledBack").as_bool());
  EXPECT_EQ(doc.get("error").as_string(), "exit status 1");
  EXPECT_NE(doc.get("nginxReloadOutput").as_string().find("invalid PID"), std::string::npos);
  EXPECT_NE(doc.get("nginxTestOutput").as_string().find("syntax is ok"), std::string::npos);
  EXPECT_EQ(doc.get("requestedMode").as_string(), "DetectionOnly");
  EXPECT_EQ(edge.log(), "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n")
      << "the new overlay was tested and the reload tried";
  EXPECT_EQ(edge.overlay(), kWafOverlayOn);
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kWafOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Reading the mode back gives the restored "On".
  EXPECT_EQ(ParseDoc(edge.agent().Get(kWafModePath)).get("mode").as_string(), "On");
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");

  // No overlay before: none after.
  ASSERT_EQ(::unlink(edge.path(kWafOverlayRel).c_str()), 0);
  r = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  EXPECT_TRUE(ParseDoc(r).get("rolledBack").as_bool());
  EXPECT_FALSE(edge.overlayExists());
}

// A client that leaves during the test cancels the switch (the overlay is
// put back); once the test has passed, the reload runs to its end, so that
// what the files say matches what nginx was told.
TEST(WafModeRoute, ReloadRunsToItsEndWhenTheClientLeaves) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  // The fake reload waits until the "go" state file appears, which holds the switch inside its
  // reload step.
  edge.set("reload_wait", "");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(edge.agent().port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A raw socket is used so the client can disappear in the middle of the request; the zero
  // Content-Length makes the request complete.
  const std::string req = "POST " + kWafModePath +
                          "?mode=detect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Waits up to 400 × 50 ms, about 20 s, for the text to appear in the fake nginx log.
  auto waitForLog = [&](const std::string& text) {
    for (int i = 0; i < 400 && edge.log().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return edge.log().find(text) != std::string::npos;
  };
  // By the time the reload has begun, the test step has already passed, so leaving now must not
  // cancel the switch.
  ASSERT_TRUE(waitForLog("begin reload")) << edge.log();
  // The client goes away while nginx is being told to reload.
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  // Gives the agent time to notice the closed connection before the reload is allowed to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  edge.set("go", "");
  ASSERT_TRUE(waitForLog("end reload")) << "the reload was cut short:\n" << edge.log();
  EXPECT_EQ(edge.log(), "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");
  EXPECT_NE(edge.overlay().find("SecRuleEngine DetectionOnly\n"), std::string::npos);
  // The agent is free again for the next switch.
  auto r = edge.agent().Post(kWafModePath + "?mode=on");
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST(WafModeRoute, OverlayDirectoryThatCannotBeCreated) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  // A regular file at varlib/gatewarden blocks the creation of the overlay's directory.
  ASSERT_EQ(std::system(("touch " + edge.path("varlib/gatewarden")).c_str()), 0);
  auto r = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = ParseDoc(r);
  EXPECT_EQ(KeysOf(doc), std::vector<std::string>{"error"});
  // The error names the path as the agent sees it inside the namespace, and nginx never ran.
  EXPECT_NE(doc.get("error").as_string().find("/var/lib/gatewarden"), std::string::npos) << r.body;
  EXPECT_EQ(edge.log(), "");
}

TEST(WafModeRoute, ConcurrentSwitchesAreSerialised) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  // Each fake nginx run waits 0.3 s, which makes the two requests overlap.
  edge.set("delay", "0.3");
  HttpResponse a, b;
  std::thread ta([&] { a = edge.agent().Post(kWafModePath + "?mode=on"); });
  std::thread tb([&] { b = edge.agent().Post(kWafModePath + "?mode=detect"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(b.status, 200) << b.raw;

  // Each switch ran test then reload without the other in between, and each
  // test saw its own overlay.
  std::istringstream log(edge.log());
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  // Two switches of five log lines each: begin test, seen, end test, begin reload, end reload.
  ASSERT_EQ(lines.size(), 10u) << edge.log();
  std::vector<std::string> seen;
  // Blocks start at index 0 and 5, and line i+1 of each block is the engine line that the test
  // step saw.
  for (size_t i = 0; i < 10; i += 5) {
    EXPECT_EQ(lines[i], "begin test") << edge.log();
    EXPECT_EQ(lines[i + 2], "end test") << edge.log();
    EXPECT_EQ(lines[i + 3], "begin reload reload") << edge.log();
    EXPECT_EQ(lines[i + 4], "end reload") << edge.log();
    seen.push_back(lines[i + 1]);
  }
  // Each mode was tested once, in either order.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"seen SecRuleEngine On", "seen SecRuleEngine DetectionOnly"}));
  // The switch that ran last owns the overlay.
  EXPECT_EQ("seen " + edge.overlay().substr(edge.overlay().rfind("SecRuleEngine")), seen[1] + "\n");
}

}  // namespace
