// What the agent says about the WAF is what nginx runs: the engine mode from
// the rules nginx's configuration reaches (not from one file), changes on
// disk that nginx has not loaded, and, on a host as Debian installs it, the
// steps still missing before the edge can block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/json/encode_compact.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/real_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kApi = "/gatewarden/api/v1";
const std::string kAttack = EdgeAttacks()[0].target;

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

// Replaces a file's content in place, then sets its modification time
// back to what it was, as `cp -p` or an editor keeping times would.
void EditKeepingMtime(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  {
    std::ofstream f(path, std::ios::trunc);
    f << content;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool Reload(RealEdge& edge) {
  auto before = edge.workers();
  if (RunShell(edge.dir() + "/bin/nginx -s reload 2>&1").status != 0) return false;
  return edge.WaitForNewWorkers(before);
}

bool Lists(const Value& list, const std::string& want) {
  if (!list.is_array()) return false;
  for (const auto& v : list.as_array())
    if (v.is_string() && v.as_string() == want) return true;
  return false;
}

TEST(EdgeTruth, TheModeIsTheLastOneNginxsRulesReach) {
  REQUIRE_EDGE(false);
  RealEdge edge("On", false);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();
  const std::string includes = edge.dir() + "/modsecurity_includes.conf";

  Value status = GetDoc(agent, kApi + "/waf/status");
  EXPECT_EQ(status.get("mode").as_string(), "On");
  ASSERT_NE(status.find("rules"), nullptr) << "the edge's dump holds an http block";
  const Value& rules = status.get("rules");
  EXPECT_TRUE(rules.get("crsIncluded").as_bool());
  EXPECT_EQ(rules.get("modsecurityOn").as_array().size(), 1u);
  EXPECT_TRUE(Lists(rules.get("files"), edge.dir() + "/modsecurity.conf"));
  EXPECT_EQ(rules.find("missing"), nullptr);
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(edge.Send(kAttack), 403);

  // A file included after everything else switches the engine: nginx runs
  // DetectionOnly once reloaded, and so says every view.
  const std::string zz = edge.dir() + "/zz.conf";
  {
    std::ofstream(zz) << "SecRuleEngine DetectionOnly\n";
  }
  Append(includes, "Include " + zz + "\n");
  ASSERT_TRUE(Reload(edge));
  EXPECT_EQ(edge.Send(kAttack), 200) << "nginx only detects now";
  status = GetDoc(agent, kApi + "/waf/status");
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(GetDoc(agent, kApi + "/waf/dashboard").get("mode").as_string(), "DetectionOnly");
  EXPECT_EQ(GetDoc(agent, kApi + "/overview").get("waf").get("mode").as_string(), "DetectionOnly");
  EXPECT_NE(agent.Get("/metrics").body.find("gatewarden_waf_mode{mode=\"DetectionOnly\"} 1"), std::string::npos);
  EXPECT_NE(FindAlert(GetDoc(agent, kApi + "/alerts").get("alerts"), "waf_detection_only"), nullptr);

  // Edited in place without a reload, its modification time set back: the
  // files say On, nginx still runs DetectionOnly, so the change is pending.
  EditKeepingMtime(zz, "SecRuleEngine On\n");
  EXPECT_EQ(edge.Send(kAttack), 200);
  status = GetDoc(agent, kApi + "/waf/status");
  EXPECT_EQ(status.get("mode").as_string(), "On");
  EXPECT_TRUE(status.get("modePending").as_bool());
  EXPECT_TRUE(Lists(status.get("pendingFiles"), zz)) << gatewarden::json::EncodeCompact(status);
  const Value alerts = GetDoc(agent, kApi + "/alerts");
  const Value* pending = FindAlert(alerts.get("alerts"), "waf_mode_pending");
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(Lists(pending->get("details").get("files"), zz));
  EXPECT_EQ(GetDoc(agent, kApi + "/waf/dashboard").get("blockingStatus").as_string(),
            "Mode change pending (nginx not reloaded)");
  ASSERT_TRUE(Reload(edge));
  EXPECT_EQ(edge.Send(kAttack), 403);
  EXPECT_FALSE(GetDoc(agent, kApi + "/waf/status").get("modePending").as_bool());

  // One location with rules of its own that detect only: the main mode
  // stays, the location is named, with a warning.
  const std::string conf = edge.dir() + "/nginx.conf";
  std::string text = ReadFile(conf);
  const std::string api = "location /api/ { proxy_pass http://app; }";
  ASSERT_NE(text.find(api), std::string::npos);
  text.replace(text.find(api), api.size(),
               "location /api/ { modsecurity_rules 'SecRuleEngine DetectionOnly'; proxy_pass http://app; }");
  {
    std::ofstream(conf, std::ios::trunc) << text;
  }
  ASSERT_TRUE(Reload(edge));
  EXPECT_EQ(edge.Send(kAttack), 200) << kAttack << " is below /api/";
  EXPECT_EQ(edge.Send("/search?q=%3Cscript%3Ealert(1)%3C/script%3E"), 403) << "the rest still blocks";
  status = GetDoc(agent, kApi + "/waf/status");
  EXPECT_EQ(status.get("mode").as_string(), "On");
  const Value& contexts = status.get("rules").get("modeContexts");
  ASSERT_TRUE(contexts.is_array()) << gatewarden::json::EncodeCompact(status);
  ASSERT_EQ(contexts.as_array().size(), 1u);
  EXPECT_NE(contexts.as_array()[0].get("context").as_string().find("location /api/"), std::string::npos);
  EXPECT_EQ(contexts.as_array()[0].get("mode").as_string(), "DetectionOnly");
  EXPECT_NE(FindAlert(GetDoc(agent, kApi + "/alerts").get("alerts"), "waf_mode_contexts_differ"), nullptr);
}

// This machine's own nginx as Debian installs it (nginx-light,
// libnginx-mod-http-modsecurity, modsecurity-crs, nothing edited), read
// with the packaged agent.debian.yaml: the module is loaded, but no server
// switches ModSecurity on, the CRS include line is commented out and the
// engine only detects. The agent must say all three, not "ready".
TEST(EdgeTruth, AStockDebianHostIsNotReadyToBlock) {
  for (const char* f : {"/etc/nginx/modsecurity_includes.conf", "/etc/nginx/modsecurity.conf",
                        "/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf"})
    if (::access(f, R_OK) != 0) GTEST_SKIP() << "no stock Debian ModSecurity here: " << f;
  if (::geteuid() != 0) GTEST_SKIP() << "nginx -T reads the host's configuration as root";
  // Only an untouched host: dpkg lists every edited configuration file.
  ShellResult edited =
      RunShell("dpkg -V nginx-common libnginx-mod-http-modsecurity modsecurity-crs 2>&1 | grep -E '/etc/' || true");
  if (!edited.out.empty()) GTEST_SKIP() << "this host's nginx configuration is edited: " << edited.out;
  ShellResult dump = RunShell("nginx -T 2>&1");
  if (dump.status != 0) GTEST_SKIP() << "nginx -T fails on this host: " << dump.out.substr(0, 500);
  if (dump.out.find("\nmodsecurity on") != std::string::npos) GTEST_SKIP() << "ModSecurity is on in a site here";

  AgentOptions ao;
  ao.configYaml = ReadFile(std::string(GW_SOURCE_DIR) + "/agent.debian.yaml");
  Agent agent(ao);
  ASSERT_TRUE(agent.Running());

  Value status = GetDoc(agent, kApi + "/waf/status");
  EXPECT_TRUE(status.get("module").get("loaded").as_bool());
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_FALSE(status.get("enabled").as_bool()) << "on in no server";
  EXPECT_TRUE(status.get("crs").get("available").as_bool());
  EXPECT_FALSE(status.get("crs").get("configured").as_bool()) << "installed, not included";
  const Value& rules = status.get("rules");
  ASSERT_TRUE(rules.is_object()) << gatewarden::json::EncodeCompact(status);
  EXPECT_TRUE(rules.get("modsecurityOn").as_array().empty());
  EXPECT_FALSE(rules.get("crsIncluded").as_bool());
  std::vector<std::string> steps;
  for (const auto& m : rules.get("missing").as_array()) steps.push_back(m.get("step").as_string());
  EXPECT_EQ(steps, (std::vector<std::string>{"modsecurity_on", "crs_include", "engine_on"}));

  EXPECT_FALSE(GetDoc(agent, kApi + "/waf/dashboard").get("blockingReady").as_bool());
  const Value alerts = GetDoc(agent, kApi + "/alerts").get("alerts");
  for (const char* code : {"waf_modsecurity_off", "waf_crs_not_included", "waf_detection_only"})
    EXPECT_NE(FindAlert(alerts, code), nullptr) << code << ": " << testing::PrintToString(AlertCodes(alerts));
  EXPECT_EQ(FindAlert(alerts, "waf_crs_layout_incomplete"), nullptr) << "the layout is complete";
}

}  // namespace
