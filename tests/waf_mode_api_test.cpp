// The WAF routes of the built agent over real HTTP: status and summary with
// the packaged OWASP CRS files, and the engine-mode switch end to end. The
// switch writes to a fixed directory and runs the fixed program
// /usr/sbin/nginx, so those agents run in a private mount namespace with a
// fake nginx bound over /usr/sbin/nginx and a temporary directory bound over
// /var/lib: nothing on the real system is touched.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace {

using gatewarden::json::NumberMode;
using gatewarden::json::Parse;
using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/waf";
const std::string kModePath = "/gatewarden/api/v1/waf/mode";
const std::string kOverlayRel = "varlib/gatewarden/generated/waf/10-quorix-waf-engine.before.conf";

Value body(const HttpResponse& r) {
  auto p = Parse(r.body, NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.raw;
  return p.value;
}

std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, val] : v.as_object()) k.push_back(key);
  return k;
}

std::string shell(const std::string& cmd) { return RunShell(cmd).out; }

// The keys appear in this order at this indentation of the written document.
void expectKeyOrder(const std::string& text, int indent, const std::vector<std::string>& keys) {
  size_t last = 0;
  for (const auto& k : keys) {
    std::string needle = "\n";
    needle.append(static_cast<size_t>(indent), ' ').append("\"").append(k).append("\":");
    size_t at = text.find(needle, last);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in\n" << text;
    last = at;
  }
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// One agent with its own WAF files, a fake nginx (driven through files in
// state/) and, for the mode switch, a private mount namespace.
class WafEdge {
 public:
  struct Options {
    bool readOnly = true;
    bool isolated = true;  // run inside the private mount namespace
    std::string mainConfig = "SecRuleEngine On\nSecAuditLogFormat JSON\n";
    std::string crsYaml;  // CRS keys of the waf section; default: no CRS installed
    std::string dump = "load_module modules/ngx_http_modsecurity_module.so;\n";
    std::string serverYaml;  // more keys of the server section, each line indented
    std::vector<std::pair<std::string, std::string>> env;
    std::string listen;  // "-listen" value; empty: 127.0.0.1 and a free port
  };

  explicit WafEdge(Options o) {
    root_.Write("state/dump", o.dump);
    ::mkdir((root_.path() + "/varlib").c_str(), 0755);
    nginx_ = root_.Write("bin/nginx", ReadFile(kFixtures + "/fake-nginx.sh"), 0755);
    if (!o.mainConfig.empty()) root_.Write("waf/modsecurity.conf", o.mainConfig);
    root_.Write("waf/ngx_http_modsecurity_module.so", "");
    std::string yaml = "server:\n  readOnly: " + std::string(o.readOnly ? "true" : "false") + "\n" +
                       o.serverYaml + "waf:\n  configPath: " + root_.path() + "/waf/modsecurity.conf\n  modulePath: " +
                       root_.path() + "/waf/ngx_http_modsecurity_module.so\n  auditLogPath: " + root_.path() +
                       "/waf/audit.log\n" +
                       (o.crsYaml.empty() ? "  crsRulesPath: " + root_.path() + "/no-crs/rules\n" : o.crsYaml);
    AgentOptions ao;
    ao.configYaml = yaml;
    ao.env = {{"FAKE_NGINX_STATE", root_.path() + "/state"}};
    for (const auto& kv : o.env) ao.env.push_back(kv);
    if (!o.listen.empty()) {
      ao.autoListen = false;
      ao.args = {"-listen", o.listen};
    }
    ao.pathPrefix = root_.path() + "/bin";
    if (o.isolated) {
      ao.program = root_.Write("wrapper.sh",
                               "#!/bin/sh\n"
                               "exec unshare --mount --propagation private /bin/sh -c '"
                               "mount --bind \"$0/bin/nginx\" /usr/sbin/nginx && "
                               "mount --bind \"$0/varlib\" /var/lib && "
                               "exec \"$GW_AGENT_BIN\" \"$@\"' \"" +
                                   root_.path() + "\" \"$@\"\n",
                               0755);
    }
    agent_ = std::make_unique<Agent>(ao);
  }

  static bool NamespacesWork() {
    return std::system("unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
  }

  Agent& agent() { return *agent_; }
  std::string path(const std::string& rel) const { return root_.path() + "/" + rel; }
  void set(const std::string& stateFile, const std::string& v) const { root_.Write("state/" + stateFile, v); }
  std::string log() const { return ReadFile(path("state/log")); }
  std::string overlay() const { return ReadFile(path(kOverlayRel)); }
  bool overlayExists() const { return exists(path(kOverlayRel)); }
  void writeOverlay(const std::string& content) const { root_.Write(kOverlayRel, content); }
  const std::string& nginxScript() const { return nginx_; }

 private:
  TempDir root_;
  std::string nginx_;
  std::unique_ptr<Agent> agent_;
};

#define REQUIRE_NAMESPACES()                                                                        \
  if (!WafEdge::NamespacesWork()) GTEST_SKIP() << "private mount namespaces (unshare --mount as root) " \
                                                  "are not available here"

const std::string kOverlayOn =
    "# Quorix GateWarden generated WAF engine mode overlay.\n"
    "# Managed by GateWarden Agent API after nginx -t validation.\n"
    "\n"
    "SecRuleEngine On\n";

// ---------------------------------------------------------------- status

TEST(WafStatusRoute, PackagedCoreRuleSet) {
  const std::string rules = "/usr/share/modsecurity-crs/rules";
  ASSERT_TRUE(exists(rules)) << "the modsecurity-crs package is needed (scripts/setup.sh installs it)";
  // What the package itself says: its rule files and its upstream release.
  std::set<std::string> packaged;
  std::istringstream files(shell("dpkg -L modsecurity-crs"));
  for (std::string line; std::getline(files, line);) {
    if (line.rfind(rules + "/", 0) == 0 && line.find('/', rules.size() + 1) == std::string::npos &&
        line.size() > 5 && line.compare(line.size() - 5, 5, ".conf") == 0)
      packaged.insert(line);
  }
  std::string version = shell("dpkg-query -W -f='${Version}' modsecurity-crs");
  version = version.substr(version.find(':') == std::string::npos ? 0 : version.find(':') + 1);
  version = version.substr(0, version.find_first_of("-+~"));
  ASSERT_FALSE(packaged.empty());

  WafEdge::Options o;
  o.isolated = WafEdge::NamespacesWork();
  o.crsYaml = "  crsRulesPath: " + rules +
              "\n  crsSetupPath: /etc/modsecurity/crs/crs-setup.conf"
              "\n  crsRulesInclude: /usr/share/modsecurity-crs/owasp-crs.load"
              "\n  crsSetupExample: /nonexistent/crs-setup.conf.example\n";
  WafEdge edge(o);
  Agent& agent = edge.agent();

  auto r = agent.Get("/gatewarden/api/v1/waf/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  Value s = body(r);
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"audit", "available", "config", "crs", "enabled", "engine", "mode",
                                                 "module", "schema"}));
  EXPECT_EQ(s.get("schema").as_string(), "quorix.gatewarden.waf.status.v1");
  // Records are written in their own field order.
  expectKeyOrder(r.body, 2,
                 {"schema", "available", "enabled", "engine", "module", "mode", "config", "crs", "audit"});
  expectKeyOrder(r.body, 4,
                 {"name", "loaded", "path", "exists", "main", "exists", "available", "configured", "rulesPath",
                  "rulesPathExists", "setup", "setupExists", "rulesInclude", "rulesIncludeExists", "setupExample",
                  "setupExampleExists", "rulesCount", "version", "path", "exists", "format", "analyticsEnabled",
                  "tier"});
  const Value& crs = s.get("crs");
  EXPECT_TRUE(crs.get("rulesPathExists").as_bool());
  EXPECT_TRUE(crs.get("available").as_bool());
  EXPECT_TRUE(crs.get("setupExists").as_bool());
  EXPECT_TRUE(crs.get("rulesIncludeExists").as_bool());
  EXPECT_FALSE(crs.get("setupExampleExists").as_bool());
  EXPECT_TRUE(crs.get("configured").as_bool());
  EXPECT_EQ(crs.get("rulesCount").number_text(), std::to_string(packaged.size()));
  EXPECT_EQ(crs.get("version").as_string(), version);
  EXPECT_TRUE(s.get("module").get("loaded").as_bool());
  EXPECT_TRUE(s.get("module").get("exists").as_bool());
  EXPECT_EQ(s.get("mode").as_string(), "On");
  EXPECT_TRUE(s.get("enabled").as_bool());
  EXPECT_TRUE(s.get("available").as_bool());
  EXPECT_EQ(s.get("audit").get("format").as_string(), "JSON");

  // The summary condenses the same collection.
  Value sum = body(agent.Get("/gatewarden/api/v1/waf/summary"));
  EXPECT_EQ(sum.get("schema").as_string(), "quorix.gatewarden.waf.summary.v1");
  EXPECT_EQ(sum.get("rulesCount").number_text(), std::to_string(packaged.size()));
  EXPECT_EQ(sum.get("crsVersion").as_string(), version);
  EXPECT_TRUE(sum.get("crsConfigured").as_bool());
  EXPECT_TRUE(sum.get("crsAvailable").as_bool());
  EXPECT_EQ(sum.get("mode").as_string(), "On");
  EXPECT_EQ(sum.get("tier").as_string(), "community-preview");
  EXPECT_FALSE(sum.get("auditLogExists").as_bool());
}

TEST(WafStatusRoute, MissingRulesAndABrokenDump) {
  WafEdge::Options o;
  o.isolated = WafEdge::NamespacesWork();
  o.dump = "";
  WafEdge edge(o);
  edge.set("dump_rc", "1");

  Value s = body(edge.agent().Get("/gatewarden/api/v1/waf/status"));
  EXPECT_EQ(s.get("crs").find("version"), nullptr);
  EXPECT_EQ(s.get("crs").get("rulesCount").number_text(), "0");
  ASSERT_EQ(s.get("errors").as_array().size(), 1u) << s.get("errors").as_array().size();
  EXPECT_EQ(s.get("errors").as_array()[0].get("source").as_string(), "waf.nginx_t");
  EXPECT_EQ(s.get("errors").as_array()[0].get("message").as_string(), "exit status 1");
  EXPECT_FALSE(s.get("module").get("loaded").as_bool());

  Value sum = body(edge.agent().Get("/gatewarden/api/v1/waf/summary"));
  ASSERT_NE(sum.find("crsVersion"), nullptr);
  EXPECT_EQ(sum.get("crsVersion").as_string(), "");
  EXPECT_EQ(sum.get("rulesCount").number_text(), "0");
}

TEST(WafStatusRoute, AHangingDumpIsKilledAndTheRouteStillAnswers) {
  WafEdge::Options o;
  o.isolated = WafEdge::NamespacesWork();
  WafEdge edge(o);
  edge.set("dump_sleep", "30");
  auto r = edge.agent().Get("/gatewarden/api/v1/waf/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  Value s = body(r);
  ASSERT_EQ(s.get("errors").as_array().size(), 1u);
  EXPECT_EQ(s.get("errors").as_array()[0].get("message").as_string(), "signal: killed");
  // The partial output printed before the hang still shows the module.
  EXPECT_TRUE(s.get("module").get("loaded").as_bool());
}

// ------------------------------------------------------------ mode switch

TEST(WafModeRoute, ReadOnlyAgentReportsAndRefusesWrites) {
  REQUIRE_NAMESPACES();
  WafEdge edge({});
  auto g = edge.agent().Get(kModePath);
  ASSERT_EQ(g.status, 200) << g.raw;
  Value doc = body(g);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"enabled", "mode", "overlayPath", "schema", "writable"}));
  EXPECT_FALSE(doc.get("writable").as_bool());
  EXPECT_TRUE(doc.get("enabled").as_bool());
  EXPECT_EQ(doc.get("mode").as_string(), "On");
  EXPECT_EQ(doc.get("overlayPath").as_string(),
            "/var/lib/gatewarden/generated/waf/10-quorix-waf-engine.before.conf");
  EXPECT_EQ(doc.get("schema").as_string(), "quorix.gatewarden.waf.mode.v1");

  for (const char* method : {"POST", "PUT"}) {
    auto r = edge.agent().Request(method, kModePath + "?mode=DetectionOnly", "", {{"Content-Length", "0"}});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(body(r).get("error").as_string(), "read-only API");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  EXPECT_FALSE(exists(edge.path("varlib/gatewarden")));
  EXPECT_EQ(edge.log(), "");
}

TEST(WafModeRoute, SwitchWritesTheOverlayTestsAndReloads) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  ASSERT_TRUE(body(edge.agent().Get(kModePath)).get("writable").as_bool());

  auto r = edge.agent().Post(kModePath + "?mode=DetectionOnly");
  ASSERT_EQ(r.status, 200) << r.raw;
  Value doc = body(r);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"applied", "enabled", "mode", "nginxReloadOutput",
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
  EXPECT_EQ(doc.get("nginxReloadOutput").as_string(), "");
  EXPECT_EQ(doc.get("schema").as_string(), "quorix.gatewarden.waf.mode.v1");

  EXPECT_EQ(edge.overlay(),
            "# Quorix GateWarden generated WAF engine mode overlay.\n"
            "# Managed by GateWarden Agent API after nginx -t validation.\n"
            "\n"
            "SecRuleEngine DetectionOnly\n");
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(edge.path("varlib/gatewarden/generated/waf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the overlay is left in its directory (no temporary files).
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");
  EXPECT_EQ(edge.log(),
            "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");

  Value after = body(edge.agent().Get(kModePath));
  EXPECT_EQ(after.get("mode").as_string(), "DetectionOnly");
  EXPECT_EQ(body(edge.agent().Get("/gatewarden/api/v1/waf/status")).get("mode").as_string(), "DetectionOnly");

  auto put = edge.agent().Request("PUT", kModePath, "");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(body(put).get("error").as_string(), "method not allowed");
}

// The request deadline bounds reads only: a switch whose nginx -t and
// reload each take longer than it still runs to its end.
TEST(WafModeRoute, RequestDeadlineDoesNotCutTheSwitch) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  o.serverYaml = "  requestTimeout: 300ms\n";
  WafEdge edge(o);
  edge.set("delay", "0.6");
  auto r = edge.agent().Post(kModePath + "?mode=DetectionOnly");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(body(r).get("applied").as_bool());
  EXPECT_EQ(edge.log(),
            "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");
}

TEST(WafModeRoute, RequestedModeFromQueryOrBody) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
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
  for (const auto& c : cases) {
    std::string before = edge.log();
    auto r = edge.agent().Post(kModePath + c.query, c.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, c.status) << c.query << " " << c.body << "\n" << r.raw;
    Value doc = body(r);
    if (c.status == 200) {
      EXPECT_EQ(doc.get("requestedMode").as_string(), c.mode) << c.query << " " << c.body;
      EXPECT_EQ(edge.overlay().substr(edge.overlay().rfind("SecRuleEngine")), "SecRuleEngine " + c.mode + "\n");
    } else {
      EXPECT_EQ(keysOf(doc), std::vector<std::string>{"error"});
      EXPECT_EQ(doc.get("error").as_string(), "mode must be On or DetectionOnly");
      EXPECT_EQ(edge.log(), before) << "nginx must not run for a refused mode";
    }
  }
}

TEST(WafModeRoute, FailedTestRollsBack) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  edge.set("test_rc", "1");

  // No overlay before: none after.
  auto r = edge.agent().Post(kModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = body(r);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"applied", "error", "nginxTestOutput", "requestedMode", "schema",
                                                   "validated"}));
  EXPECT_FALSE(doc.get("applied").as_bool());
  EXPECT_FALSE(doc.get("validated").as_bool());
  EXPECT_EQ(doc.get("error").as_string(), "exit status 1");
  EXPECT_NE(doc.get("nginxTestOutput").as_string().find("[emerg] unknown directive"), std::string::npos);
  EXPECT_EQ(doc.get("requestedMode").as_string(), "On");
  EXPECT_FALSE(edge.overlayExists());
  EXPECT_EQ(edge.log(), "begin test\nseen SecRuleEngine On\nend test\n") << "nginx tested the new overlay, no reload";

  // An earlier overlay (with bytes the agent would never write) comes back
  // byte for byte.
  const std::string earlier = "SecRuleEngine DetectionOnly\r\n# hand edit\t\xc3\xa9 no final newline";
  edge.writeOverlay(earlier);
  const timespec old[2] = {{1600000000, 0}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edge.path(kOverlayRel).c_str(), old, 0), 0);
  r = edge.agent().Post(kModePath, R"({"mode":"On"})");
  ASSERT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(edge.overlay(), earlier);
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << "its time too: it is no newer than the running nginx";
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");

  // An existing empty overlay is previous content too.
  edge.writeOverlay("");
  r = edge.agent().Post(kModePath + "?mode=on");
  ASSERT_EQ(r.status, 500);
  EXPECT_TRUE(edge.overlayExists());
  EXPECT_EQ(edge.overlay(), "");
}

TEST(WafModeRoute, NginxThatCannotStartCountsAsAFailedTest) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  ::chmod(edge.nginxScript().c_str(), 0644);
  auto r = edge.agent().Post(kModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = body(r);
  EXPECT_FALSE(doc.get("validated").as_bool());
  EXPECT_NE(doc.get("error").as_string().find("permission denied"), std::string::npos) << r.body;
  EXPECT_FALSE(edge.overlayExists());
}

// A failed reload leaves nginx on the configuration it had, so the overlay
// goes back to what it was: the same bytes and modification time (the time
// that tells the overlay is loaded), or no file when there was none.
TEST(WafModeRoute, FailedReloadRestoresThePreviousOverlay) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  edge.writeOverlay(kOverlayOn);
  const timespec old[2] = {{1600000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edge.path(kOverlayRel).c_str(), old, 0), 0);
  edge.set("reload_rc", "1");
  auto r = edge.agent().Post(kModePath + "?mode=detect");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = body(r);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"applied", "error", "nginxReloadOutput", "nginxTestOutput",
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
  EXPECT_EQ(edge.overlay(), kOverlayOn);
  struct stat st {};
  ASSERT_EQ(::stat(edge.path(kOverlayRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(body(edge.agent().Get(kModePath)).get("mode").as_string(), "On");
  EXPECT_EQ(shell("ls -A " + edge.path("varlib/gatewarden/generated/waf")), "10-quorix-waf-engine.before.conf\n");

  // No overlay before: none after.
  ASSERT_EQ(::unlink(edge.path(kOverlayRel).c_str()), 0);
  r = edge.agent().Post(kModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  EXPECT_TRUE(body(r).get("rolledBack").as_bool());
  EXPECT_FALSE(edge.overlayExists());
}

// A client that leaves during the test cancels the switch (the overlay is
// put back); once the test has passed, the reload runs to its end, so that
// what the files say matches what nginx was told.
TEST(WafModeRoute, ReloadRunsToItsEndWhenTheClientLeaves) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  edge.set("reload_wait", "");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(edge.agent().port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = "POST " + kModePath +
                          "?mode=detect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  auto waitForLog = [&](const std::string& text) {
    for (int i = 0; i < 400 && edge.log().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return edge.log().find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitForLog("begin reload")) << edge.log();
  // The client goes away while nginx is being told to reload.
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  edge.set("go", "");
  ASSERT_TRUE(waitForLog("end reload")) << "the reload was cut short:\n" << edge.log();
  EXPECT_EQ(edge.log(), "begin test\nseen SecRuleEngine DetectionOnly\nend test\nbegin reload reload\nend reload\n");
  EXPECT_NE(edge.overlay().find("SecRuleEngine DetectionOnly\n"), std::string::npos);
  // The agent is free again for the next switch.
  auto r = edge.agent().Post(kModePath + "?mode=on");
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST(WafModeRoute, OverlayDirectoryThatCannotBeCreated) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  ASSERT_EQ(std::system(("touch " + edge.path("varlib/gatewarden")).c_str()), 0);
  auto r = edge.agent().Post(kModePath + "?mode=on");
  ASSERT_EQ(r.status, 500) << r.raw;
  Value doc = body(r);
  EXPECT_EQ(keysOf(doc), std::vector<std::string>{"error"});
  EXPECT_NE(doc.get("error").as_string().find("/var/lib/gatewarden"), std::string::npos) << r.body;
  EXPECT_EQ(edge.log(), "");
}

TEST(WafModeRoute, CrossSiteBrowserRequestsAreRefused) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  const std::string self = "http://127.0.0.1:" + std::to_string(edge.agent().port());
  struct Case {
    HeaderList headers;
    int status;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "Cross-Site"}, {"Origin", self}}, 403},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(edge.agent().port()) + ".attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "HTTP://127.0.0.1:" + std::to_string(edge.agent().port())}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    if (edge.overlayExists()) ::unlink(edge.path(kOverlayRel).c_str());
    std::string before = edge.log();
    auto r = edge.agent().Post(kModePath + "?mode=on", "", c.headers);
    std::string desc = c.headers.empty() ? "(no headers)" : c.headers[0].first + ": " + c.headers[0].second;
    ASSERT_EQ(r.status, c.status) << desc << "\n" << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(body(r).get("error").as_string(), "cross-origin request refused");
      EXPECT_FALSE(edge.overlayExists()) << desc;
      EXPECT_EQ(edge.log(), before) << desc;
    } else {
      EXPECT_EQ(edge.overlay(), kOverlayOn);
    }
  }
}

// A POST with exactly these header lines (no Host unless given), parsed
// just enough for the status and the JSON body.
HttpResponse postWithHeaders(int port, const std::string& target, const HeaderList& headers,
                             const std::string& version = "HTTP/1.1") {
  std::string req = "POST " + target + " " + version + "\r\nConnection: close\r\nContent-Length: 0\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // No half-close after sending: the agent takes a closed input as a client
  // that went away and cancels the request.
  std::string raw;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  HttpResponse r;
  r.raw = raw;
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

// DNS rebinding: a page of evil.example whose name now resolves to 127.0.0.1
// is same-origin with itself, so Origin matches Host. A loopback agent
// accepts writes only for a Host naming the loopback interface or listed in
// server.allowedHosts.
TEST(WafModeRoute, LoopbackAgentRefusesForeignHostNames) {
  REQUIRE_NAMESPACES();
  struct Case {
    std::string host;    // "" for no Host line (HTTP/1.0)
    std::string origin;  // "" for none
    int status;
  };
  auto run = [](WafEdge& edge, const std::vector<Case>& cases) {
    const std::string P = std::to_string(edge.agent().port());
    for (const auto& c : cases) {
      if (edge.overlayExists()) ::unlink(edge.path(kOverlayRel).c_str());
      std::string before = edge.log();
      HeaderList h;
      std::string host = c.host, origin = c.origin;
      for (auto* s : {&host, &origin}) {
        if (auto at = s->find(":P"); at != std::string::npos) s->replace(at, 2, ":" + P);
      }
      if (!host.empty()) h.emplace_back("Host", host);
      if (!origin.empty()) h.emplace_back("Origin", origin);
      auto r = postWithHeaders(edge.agent().port(), kModePath + "?mode=on", h, host.empty() ? "HTTP/1.0" : "HTTP/1.1");
      ASSERT_EQ(r.status, c.status) << "Host: " << host << " Origin: " << origin << "\n" << r.raw;
      if (c.status == 403) {
        EXPECT_EQ(body(r).get("error").as_string(), "cross-origin request refused");
        EXPECT_FALSE(edge.overlayExists()) << host;
        EXPECT_EQ(edge.log(), before) << host;
      } else {
        EXPECT_EQ(edge.overlay(), kOverlayOn) << host;
      }
    }
  };

  {
    WafEdge::Options o;
    o.readOnly = false;
    WafEdge edge(o);
    run(edge, {
                  {"evil.example:P", "http://evil.example:P", 403},
                  {"evil.example:P", "", 403},
                  {"evil.example", "", 403},
                  {"127.0.0.1.evil.example:P", "http://127.0.0.1.evil.example:P", 403},
                  {"localhost.evil.example:P", "", 403},
                  {"10.1.2.3:P", "http://10.1.2.3:P", 403},
                  {"127.1:P", "", 403},
                  {"[::2]:P", "", 403},
                  {"", "", 403},  // HTTP/1.0 without Host
                  {"localhost:P", "http://localhost:P", 200},
                  {"LocalHost", "", 200},
                  {"127.0.0.1:P", "http://127.0.0.1:P", 200},
                  {"127.9.8.7:P", "", 200},
                  {"[::1]:P", "http://[::1]:P", 200},
                  {"[::1]", "", 200},
              });
  }
  {
    // Reached through a reverse proxy under listed names (any letter case,
    // any port); the environment replaces the file's list.
    WafEdge::Options o;
    o.readOnly = false;
    o.serverYaml = "  allowedHosts: gw.example.com, Edge.Example.ORG  # proxy names\n";
    WafEdge edge(o);
    run(edge, {
                  {"gw.example.com", "https://gw.example.com", 200},
                  {"GW.example.com:8443", "", 200},
                  {"edge.example.org:P", "http://edge.example.org:P", 200},
                  {"example.com", "", 403},
                  {"evil.example:P", "http://evil.example:P", 403},
                  {"localhost:P", "", 200},
              });
  }
  {
    WafEdge::Options o;
    o.readOnly = false;
    o.serverYaml = "  allowedHosts: gw.example.com\n";
    o.env = {{"GATEWARDEN_AGENT_ALLOWED_HOSTS", "env.example, other.example"}};
    WafEdge edge(o);
    run(edge, {
                  {"env.example:P", "", 200},
                  {"other.example", "", 200},
                  {"gw.example.com", "", 403},
              });
  }
}

// The Host check guards loopback agents only: an agent listening on every
// interface is reached under whatever names the network gives it.
TEST(WafModeRoute, HostCheckAppliesToLoopbackListenersOnly) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  const int port = FreePort();
  o.listen = "0.0.0.0:" + std::to_string(port);
  WafEdge edge(o);
  for (int i = 0; i < 500 && HttpRequest(port, "GET", "/gatewarden/agent/healthz").status != 200; ++i) usleep(10000);
  const std::string host = "gw.lan.example:" + std::to_string(port);
  auto r = postWithHeaders(port, kModePath + "?mode=on", {{"Host", host}, {"Origin", "http://" + host}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(edge.overlay(), kOverlayOn);
}

TEST(WafModeRoute, ConcurrentSwitchesAreSerialised) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o;
  o.readOnly = false;
  WafEdge edge(o);
  edge.set("delay", "0.3");
  HttpResponse a, b;
  std::thread ta([&] { a = edge.agent().Post(kModePath + "?mode=on"); });
  std::thread tb([&] { b = edge.agent().Post(kModePath + "?mode=detect"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(b.status, 200) << b.raw;

  // Each switch ran test then reload without the other in between, and each
  // test saw its own overlay.
  std::istringstream log(edge.log());
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 10u) << edge.log();
  std::vector<std::string> seen;
  for (size_t i = 0; i < 10; i += 5) {
    EXPECT_EQ(lines[i], "begin test") << edge.log();
    EXPECT_EQ(lines[i + 2], "end test") << edge.log();
    EXPECT_EQ(lines[i + 3], "begin reload reload") << edge.log();
    EXPECT_EQ(lines[i + 4], "end reload") << edge.log();
    seen.push_back(lines[i + 1]);
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"seen SecRuleEngine On", "seen SecRuleEngine DetectionOnly"}));
  // The switch that ran last owns the overlay.
  EXPECT_EQ("seen " + edge.overlay().substr(edge.overlay().rfind("SecRuleEngine")), seen[1] + "\n");
}

}  // namespace
