// The agent beside a stock Debian edge (scripts/edge.sh --stock): Debian's
// packaged modsecurity.conf as it is, so ModSecurity writes its native Serial
// audit log, the CRS, nginx's combined access log and stub_status; no
// telemetry service, no JSON log. Real attacks go to the edge; the agent,
// configured by the agent.yaml the edge writes, must find them.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/real_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kApi = "/gatewarden/api/v1";

Value doc(Agent& agent, const std::string& target) { return GetDoc(agent, kApi + target); }

int64_t num(const Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }

TEST(StockEdge, NativeAuditLogOfRealAttacks) {
  if (std::string why = EdgeUnavailable(true); !why.empty()) GTEST_SKIP() << "no stock edge here: " << why;
  TempDir root;
  EdgeScript edge(root.path() + "/edge", "On --stock");
  ASSERT_TRUE(edge.started()) << edge.output();
  const std::string& dir = edge.dir();
  auto env = [&](const std::string& key) { return edge.env(key); };
  EXPECT_EQ(env("EDGE_PROFILE"), "stock");

  // The edge as shipped: no JSON format, nginx's own access log format,
  // stub_status answering on its loopback port.
  const std::string modsec = ReadFile(dir + "/modsecurity.conf");
  EXPECT_EQ(modsec.find("SecAuditLogFormat"), std::string::npos);
  EXPECT_NE(modsec.find("SecAuditLogParts ABIJDEFHZ"), std::string::npos);
  EXPECT_NE(ReadFile(dir + "/nginx.conf").find("access.log combined;"), std::string::npos);
  EXPECT_NE(RunShell("curl -s http://127.0.0.1:" + env("STUB_PORT") + "/stub_status").out.find("Active connections"),
            std::string::npos);

  const std::string traffic = edge.Run("traffic");
  EXPECT_NE(traffic.find("403 /api/items?id=1%27%20OR"), std::string::npos) << traffic;
  const std::string audit = ReadFile(env("AUDIT_LOG"));
  ASSERT_NE(audit.find("---A--"), std::string::npos) << "ModSecurity wrote no native audit log";

  AgentOptions ao;
  ao.configYaml = ReadFile(dir + "/agent.yaml");
  ao.pathPrefix = dir + "/bin";
  Agent agent(ao);
  ASSERT_TRUE(agent.Running());

  const Value s = doc(agent, "/waf/audit/summary");
  EXPECT_GE(num(s.get("eventsAnalyzed")), 6) << ReadFile(env("AUDIT_LOG")).substr(0, 3000);
  EXPECT_GE(num(s.get("blocked")), 5);
  EXPECT_GE(num(s.get("attackTypes").get("SQLi")), 1);
  EXPECT_GE(num(s.get("attackTypes").get("XSS")), 1);
  EXPECT_GE(num(s.get("ruleIds").get("949110")), 1);
  const Value fwd = doc(agent, "/waf/audit/page?ip=216.160.83.56");
  EXPECT_EQ(num(fwd.get("count")), 1);

  const Value waf = doc(agent, "/waf/status");
  EXPECT_EQ(waf.get("audit").get("format").as_string(), "native");
  EXPECT_EQ(waf.get("mode").as_string(), "On");

  // The whole picture with agent.debian.yaml as shipped (plus this edge's
  // paths and ports): nginx seen through stub_status alone, both logs read
  // in the formats the edge writes, and nothing to alert on.
  const Value stub = doc(agent, "/nginx/stub-status");
  EXPECT_TRUE(stub.get("available").as_bool()) << stub.get("errors").is_array();
  EXPECT_GE(num(stub.get("requests")), 1);
  const Value access = doc(agent, "/nginx/logs/summary");
  EXPECT_GE(num(access.get("eventsAnalyzed")), 6);
  if (const Value* u = access.find("unmatchedLines")) {
    EXPECT_EQ(num(*u), 0);
  }
  const Value health = doc(agent, "/health");
  EXPECT_EQ(health.get("status").as_string(), "ok") << agent.Get(kApi + "/health").body;
  const Value overview = doc(agent, "/overview");
  EXPECT_TRUE(overview.get("nginxStubStatus").get("available").as_bool());
  const Value& la = overview.get("logAnalytics");
  EXPECT_GE(num(la.get("wafAudit").get("eventsAnalyzed")), 6) << agent.Get(kApi + "/overview").body.substr(0, 3000);
  EXPECT_GE(num(la.get("nginxAccess").get("eventsAnalyzed")), 6);
}

}  // namespace
