// The engine mode's history over real HTTP: the agent's own switches and the
// changes it finds on a request, kept in its state directory across
// restarts; without a state directory nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/waf_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kHistory = "/gatewarden/api/v1/waf/mode/history";

std::vector<std::string> Changes(const Value& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.get("entries").as_array())
    out.push_back(e.get("source").as_string() + ":" + e.get("previous").as_string() + "->" + e.get("mode").as_string());
  return out;
}

TEST(WafModeHistory, SwitchesAndChangesSeenOnRequestsAreJournaled) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o = WafEdge::Writable();
  o.mainConfig = "SecRuleEngine DetectionOnly\n";
  TempDir state;
  o.serverYaml = "  stateDir: " + state.path() + "/gw\n";
  WafEdge edge(o);

  Value doc = GetDoc(edge.agent(), kHistory);
  EXPECT_EQ(doc.get("schema").as_string(), "quorix.gatewarden.waf.mode.history.v1");
  EXPECT_EQ(doc.get("journal").as_string(), state.path() + "/gw/waf-mode-journal.jsonl");
  EXPECT_TRUE(doc.get("entries").as_array().empty()) << "nothing seen yet";

  // A read sees the mode first; the switch is the agent's; a hand edit of the
  // overlay is the configuration's, seen by the next read of any WAF view.
  EXPECT_EQ(GetDoc(edge.agent(), "/gatewarden/api/v1/waf/status").get("mode").as_string(), "DetectionOnly");
  auto on = edge.agent().Post(kWafModePath + "?mode=on");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(ParseDoc(on).find("journalError"), nullptr);
  GetDoc(edge.agent(), "/gatewarden/api/v1/waf/dashboard");
  edge.writeOverlay("SecRuleEngine DetectionOnly\n");
  GetDoc(edge.agent(), kWafModePath);
  GetDoc(edge.agent(), "/gatewarden/api/v1/overview");
  doc = GetDoc(edge.agent(), kHistory);
  EXPECT_EQ(Changes(doc), (std::vector<std::string>{"configuration:->DetectionOnly", "agent:DetectionOnly->On",
                                                    "configuration:On->DetectionOnly"}));
  const Value& first = doc.get("entries").as_array().at(0);
  EXPECT_EQ(KeysOf(first), (std::vector<std::string>{"at", "mode", "previous", "source"}));
  EXPECT_EQ(Changes(GetDoc(edge.agent(), kHistory + "?limit=1")),
            std::vector<std::string>{"configuration:On->DetectionOnly"});
}

TEST(WafModeHistory, WithoutAStateDirectoryNothingIsKept) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  ASSERT_EQ(edge.agent().Post(kWafModePath + "?mode=on").status, 200);
  Value doc = GetDoc(edge.agent(), kHistory);
  EXPECT_EQ(doc.get("journal").as_string(), "");
  EXPECT_TRUE(doc.get("entries").as_array().empty());
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"entries", "journal", "schema"}));
}

}  // namespace
