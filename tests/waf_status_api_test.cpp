// The WAF status and summary routes of the built agent over real HTTP, with
// the packaged OWASP CRS files and a fake nginx whose configuration dump the
// tests choose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/waf_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

// Returns only the command's standard output; its exit status is dropped, so a failing dpkg call
// yields an empty or partial string instead of failing here.
std::string shell(const std::string& cmd) { return RunShell(cmd).out; }

TEST(WafStatusRoute, PackagedCoreRuleSet) {
  const std::string rules = "/usr/share/modsecurity-crs/rules";
  // Stops early when the package is absent, since every count and version check below compares
  // against what the package reports.
  ASSERT_TRUE(PathExists(rules)) << "the modsecurity-crs package is needed (scripts/setup.sh installs it)";
  // What the package itself says: its rule files and its upstream release.
  std::set<std::string> packaged;
  std::istringstream files(shell("dpkg -L modsecurity-crs"));
  for (std::string line; std::getline(files, line);) {
    // Keeps only files directly under the rules directory that end in ".conf": rules/x.conf
    // counts, while rules/sub/x.conf and rules/x.data do not. The size check keeps compare from
    // starting before the beginning of a short line.
    if (line.rfind(rules + "/", 0) == 0 && line.find('/', rules.size() + 1) == std::string::npos &&
        line.size() > 5 && line.compare(line.size() - 5, 5, ".conf") == 0)
      packaged.insert(line);
  }
  std::string version = shell("dpkg-query -W -f='${Version}' modsecurity-crs");
  // Drops a Debian epoch and then any revision or suffix: "1:3.3.5-2" becomes "3.3.5-2", then
  // "3.3.5". Without a colon, substr(0) keeps the whole string.
  version = version.substr(version.find(':') == std::string::npos ? 0 : version.find(':') + 1);
  version = version.substr(0, version.find_first_of("-+~"));
  // An empty set would let the rulesCount checks pass trivially with zero.
  ASSERT_FALSE(packaged.empty());

  WafEdge::Options o;
  // Falls back to a non-isolated edge where namespaces are unavailable, unlike the mode tests,
  // which require them.
  o.isolated = WafEdge::NamespacesWork();
  // The setup example points at a path that does not exist, so setupExampleExists must be false
  // while the other three paths are reported as existing.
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
  Value s = ParseDoc(r);
  EXPECT_EQ(KeysOf(s), (std::vector<std::string>{"audit", "available", "config", "crs", "enabled", "engine", "mode",
                                                 "module", "schema"}));
  EXPECT_EQ(s.get("schema").as_string(), "quorix.gatewarden.waf.status.v1");
  // Records are written in their own field order.
  ExpectKeyOrder(r.body, 2,
                 {"schema", "available", "enabled", "engine", "module", "mode", "config", "crs", "audit"});
  // The second argument selects which keys are checked; this list spans several nested records,
  // which is why names such as path and exists appear more than once.
  ExpectKeyOrder(r.body, 4,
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
  // number_text compares the literal JSON number text, so the count must be written as a plain
  // integer such as "42", not "42.0".
  EXPECT_EQ(crs.get("rulesCount").number_text(), std::to_string(packaged.size()));
  EXPECT_EQ(crs.get("version").as_string(), version);
  EXPECT_TRUE(s.get("module").get("loaded").as_bool());
  EXPECT_TRUE(s.get("module").get("exists").as_bool());
  EXPECT_EQ(s.get("mode").as_string(), "On");
  EXPECT_TRUE(s.get("enabled").as_bool());
  EXPECT_TRUE(s.get("available").as_bool());
  EXPECT_EQ(s.get("audit").get("format").as_string(), "JSON");

  // The summary condenses the same collection.
  Value sum = ParseDoc(agent.Get("/gatewarden/api/v1/waf/summary"));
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
  // An empty dump and exit status 1 make the fake nginx configuration dump fail. The route still
  // answers, with exactly one error entry, no CRS version and the module reported as not loaded.
  o.dump = "";
  WafEdge edge(o);
  edge.set("dump_rc", "1");

  Value s = ParseDoc(edge.agent().Get("/gatewarden/api/v1/waf/status"));
  EXPECT_EQ(s.get("crs").find("version"), nullptr);
  EXPECT_EQ(s.get("crs").get("rulesCount").number_text(), "0");
  ASSERT_EQ(s.get("errors").as_array().size(), 1u) << s.get("errors").as_array().size();
  EXPECT_EQ(s.get("errors").as_array()[0].get("source").as_string(), "waf.nginx_t");
  EXPECT_EQ(s.get("errors").as_array()[0].get("message").as_string(), "exit status 1");
  EXPECT_FALSE(s.get("module").get("loaded").as_bool());

  Value sum = ParseDoc(edge.agent().Get("/gatewarden/api/v1/waf/summary"));
  // Where status omits the version key, the summary keeps crsVersion and sets it to an empty
  // string.
  ASSERT_NE(sum.find("crsVersion"), nullptr);
  EXPECT_EQ(sum.get("crsVersion").as_string(), "");
  EXPECT_EQ(sum.get("rulesCount").number_text(), "0");
}

TEST(WafStatusRoute, AHangingDumpIsKilledAndTheRouteStillAnswers) {
  WafEdge::Options o;
  o.isolated = WafEdge::NamespacesWork();
  WafEdge edge(o);
  // The fake dump sleeps 30 seconds, so the agent must kill it to answer; the kill is reported as
  // a single error, "signal: killed".
  edge.set("dump_sleep", "30");
  auto r = edge.agent().Get("/gatewarden/api/v1/waf/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  Value s = ParseDoc(r);
  ASSERT_EQ(s.get("errors").as_array().size(), 1u);
  EXPECT_EQ(s.get("errors").as_array()[0].get("message").as_string(), "signal: killed");
  // The partial output printed before the hang still shows the module.
  EXPECT_TRUE(s.get("module").get("loaded").as_bool());
}

}  // namespace
