// The WAF dashboard of the built agent over real HTTP: the real audit lines
// of tests/fixtures/logs/audit.log under agents whose WAF status comes from
// a fake nginx and the packaged Core Rule Set, one agent per engine mode.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/waf_edge.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

// Every Dashboard reads this same fixture, so each engine mode is judged over identical audit
// events.
const std::string kAudit = std::string(GW_SOURCE_DIR) + "/tests/fixtures/logs/audit.log";
const std::string kApi = "/gatewarden/api/v1";

// A missing, null or non-numeric field yields -1 instead of throwing, so EXPECT_EQ against a real
// count fails cleanly; numbers are read from their JSON text with std::stoll.
int64_t num(const json::Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }

// The dashboard: one agent per engine mode, its WAF status from a fake nginx
// and the packaged Core Rule Set, the audit window from the real lines.
class Dashboard {
 public:
  // The engine word goes straight after SecRuleEngine in the fake nginx config, and the CRS paths
  // name the packaged install that the tests check for before building this.
  explicit Dashboard(const std::string& engine) {
    WafEdge::Options o;
    o.isolated = false;
    o.mainConfig = "SecRuleEngine " + engine + "\nSecAuditLogFormat JSON\n";
    o.auditLogPath = kAudit;
    o.crsYaml =
        "  crsRulesPath: /usr/share/modsecurity-crs/rules"
        "\n  crsSetupPath: /etc/modsecurity/crs/crs-setup.conf"
        "\n  crsRulesInclude: /usr/share/modsecurity-crs/owasp-crs.load\n";
    o.moreYaml = GeoipTestYaml(false) + AuditLogYaml(kAudit);
    // Every request goes through this edge's agent, so the edge lives exactly as long as the
    // Dashboard.
    edge_ = std::make_unique<WafEdge>(o);
  }
  // get parses the body into a document, while summary keeps the raw HttpResponse so status codes
  // and exact bytes can be compared; a query passed to either must start with '?'.
  json::Value get(const std::string& query = "") { return GetDoc(edge_->agent(), kApi + "/waf/dashboard" + query); }
  HttpResponse summary(const std::string& query) const { return edge_->agent().Get(kApi + "/waf/audit/summary" + query); }

 private:
  std::unique_ptr<WafEdge> edge_;
};

TEST(LogsWafAPI, DashboardVerdicts) {
  struct stat st {};
  // crsRulesInclude names this file, so without the package the agent could not load the rules and
  // the test is skipped.
  if (::stat("/usr/share/modsecurity-crs/owasp-crs.load", &st) != 0) GTEST_SKIP() << "modsecurity-crs is needed";

  Dashboard on("On");
  json::Value d = on.get();
  // The expected key list is written in alphabetical order, and the window's key list below is
  // too.
  EXPECT_EQ(KeysOf(d), (std::vector<std::string>{"blockingDriftWarning", "blockingEffective", "blockingReady",
                                                 "blockingStatus", "crsSetupWarning", "enabled", "filters", "mode",
                                                 "recentIncidents", "schema", "status", "topAsn",
                                                 "topAttackTypes", "topClientIps", "topCountries", "topRules",
                                                 "topUris", "window"}));
  EXPECT_EQ(d.get("schema").as_string(), "quorix.gatewarden.waf.dashboard.v1");
  EXPECT_EQ(d.get("mode").as_string(), "On");
  EXPECT_TRUE(d.get("enabled").as_bool());
  // The DetectionOnly half of the window fired 949110 and was answered 200.
  EXPECT_EQ(d.get("blockingStatus").as_string(), "Drift detected");
  EXPECT_FALSE(d.get("blockingEffective").as_bool());
  EXPECT_TRUE(d.get("blockingDriftWarning").as_bool());
  EXPECT_TRUE(d.get("blockingReady").as_bool());
  const json::Value& w = d.get("window");
  EXPECT_EQ(KeysOf(w), (std::vector<std::string>{"blocked", "blockingEffective", "blockingNotEffective",
                                                 "blockingReady", "detected", "eventsAnalyzed", "totalRules"}));
  // Of the 22 events analyzed, 10 count as not effectively blocked, which is what drives the drift
  // verdict above.
  EXPECT_EQ(num(w.get("blockingNotEffective")), 10);
  EXPECT_EQ(num(w.get("eventsAnalyzed")), 22);
  EXPECT_FALSE(w.get("blockingEffective").as_bool());
  EXPECT_TRUE(d.get("recentIncidents").is_null());
  EXPECT_EQ(KeysOf(d.get("filters")), (std::vector<std::string>{"ASN", "Action", "Category", "Country", "IP", "Query",
                                                                 "RuleID", "Severity", "Status"}));
  // With no query, every filter is echoed back as an empty string.
  for (const auto& [k, v] : d.get("filters").as_object()) EXPECT_EQ(v, json::Value("")) << k;
  EXPECT_EQ(d.get("status").get("mode").as_string(), "On");
  EXPECT_TRUE(d.get("topCountries").is_object());
  EXPECT_EQ(num(d.get("topRules").as_array().at(0).get("count")), 20);

  // Only the blocked events: nothing slipped through.
  json::Value blocked = on.get("?action=blocked_or_interrupted&recent=yes&limit=3");
  EXPECT_EQ(blocked.get("blockingStatus").as_string(), "Blocking effective");
  EXPECT_TRUE(blocked.get("blockingEffective").as_bool());
  EXPECT_EQ(blocked.get("filters").get("Action").as_string(), "blocked_or_interrupted");
  EXPECT_EQ(blocked.get("recentIncidents").as_array().size(), 3u);

  // The same events under DetectionOnly are not called drift, and blocking still counts as
  // effective.
  Dashboard detect("DetectionOnly");
  json::Value dd = detect.get();
  EXPECT_EQ(dd.get("blockingStatus").as_string(), "Detection only");
  EXPECT_TRUE(dd.get("blockingEffective").as_bool());
  EXPECT_FALSE(dd.get("blockingDriftWarning").as_bool());
  EXPECT_TRUE(dd.get("blockingReady").as_bool());

  // Under Off, readiness is false both at the top level and in the window, while effectiveness
  // stays true.
  Dashboard off("Off");
  json::Value od = off.get();
  EXPECT_EQ(od.get("blockingStatus").as_string(), "Blocking ready");
  EXPECT_FALSE(od.get("blockingReady").as_bool());
  EXPECT_FALSE(od.get("window").get("blockingReady").as_bool());
  EXPECT_TRUE(od.get("blockingEffective").as_bool());
}

// The audit summary asked for with verdict=true: the summary's own text,
// then the dashboard's verdict over the same events; without it (or false),
// the summary as it always was; any other value is refused.
TEST(LogsWafAPI, SummaryWithTheDashboardsVerdict) {
  struct stat st {};
  if (::stat("/usr/share/modsecurity-crs/owasp-crs.load", &st) != 0) GTEST_SKIP() << "modsecurity-crs is needed";

  for (const std::string engine : {"On", "DetectionOnly"}) {
    Dashboard edge(engine);
    // Each engine is tried with no filter, an action filter and rulesOnly, and the dashboard below
    // gets the same filter.
    for (const std::string filter : {"", "&action=blocked_or_interrupted", "&rulesOnly=true"}) {
      const std::string where = engine + " " + filter;
      const HttpResponse plain = edge.summary("?limit=50" + filter);
      ASSERT_EQ(plain.status, 200) << where << plain.raw;
      // verdict=no must leave the summary byte-for-byte as it is without the parameter.
      EXPECT_EQ(edge.summary("?limit=50&verdict=no" + filter).body, plain.body) << where;
      const HttpResponse judged = edge.summary("?limit=50&verdict=true" + filter);
      ASSERT_EQ(judged.status, 200) << where << judged.raw;
      // The plain body is cut before its last '}' and trailing newlines and spaces are dropped.
      // For example, "{\"a\":1\n}" becomes "{\"a\":1". The judged body must start with exactly
      // these bytes, so the verdict fields can only be appended after them.
      std::string own = plain.body.substr(0, plain.body.rfind('}'));
      while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
      EXPECT_EQ(judged.body.substr(0, own.size()), own) << where << ": the summary's own fields come first, unchanged";
      const json::Value doc = ParseDoc(judged);
      // The dashboard with the same limit and filter is the reference for both verdict fields.
      const json::Value dash = edge.get("?limit=50" + filter);
      EXPECT_EQ(doc.get("blockingStatus"), dash.get("blockingStatus")) << where;
      EXPECT_EQ(doc.get("blockingDriftWarning"), dash.get("blockingDriftWarning")) << where;
    }
    // Any verdict value that is not accepted is refused with 400 and names the allowed values.
    const HttpResponse bad = edge.summary("?verdict=maybe");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("verdict must be true or false"), std::string::npos) << bad.body;
  }
}

}  // namespace
