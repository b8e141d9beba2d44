// The audit summary: attack types, top rules, the counters and the two
// judgements (blocking not effective, CRS setup warning), and its written
// form when the log cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::logs {
namespace {

// The event of a flat audit object (no GeoIP data).
WAFAuditEvent ev(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  EXPECT_FALSE(r.err) << text;
  return wafEventFields(r.value);
}

TEST(AttackTags, Table) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"attack-sqli", "OWASP_CRS/WEB_ATTACK/attack-sqli"}, {"attack-sqli"}},
      {{" Attack-XSS ", "platform-multi"}, {"Attack-XSS"}},
      {{"capec/1000/152/248/66", "OWASP_CRS/WEB_ATTACK/SQL_INJECTION"}, {}},
      {{"attack-reputation-scanner", "OWASP_CRS/AUTOMATION/SECURITY_SCANNER"},
       {"attack-reputation-scanner", "SECURITY_SCANNER"}},
      {{"paranoia-level/1", "x/attack-rce/y"}, {"y"}},
      {{"a/b/attack-lfi", "attack-lfi", "ATTACK-LFI"}, {"attack-lfi", "ATTACK-LFI"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(attackTags(c.tags), c.want) << ::testing::PrintToString(c.tags);
}

TEST(TopRules, OrderDetailsAndCut) {
  Counts counts{{"942100", 3}, {"920350", 3}, {"949110", 5}, {"", 9}, {"913100", 1}};
  std::unordered_map<std::string, WAFMessage> details;
  details["942100"] = wafMsg(json::Parse(R"({"message":"SQL Injection","details":{"severity":"2","tags":["attack-sqli"]}})",
                                         json::NumberMode::Float64)
                                 .value);
  std::vector<WAFRuleTopItem> top = topRules(counts, details, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].ruleId, "949110");
  EXPECT_EQ(top[1].ruleId, "920350");  // equal counts: byte order of the rule id
  EXPECT_EQ(top[2].ruleId, "942100");
  EXPECT_EQ(top[2].category, "SQLi");
  EXPECT_EQ(*json::Encode(top[2]), R"({
  "ruleId": "942100",
  "count": 3,
  "severity": "2",
  "severityLabel": "WARNING",
  "severityName": "Warning",
  "category": "SQLi",
  "message": "SQL Injection",
  "tags": [
    "attack-sqli"
  ]
}
)");
  // A rule without kept details has only its id and count.
  EXPECT_EQ(*json::Encode(top[0]), "{\n  \"ruleId\": \"949110\",\n  \"count\": 5\n}\n");
  EXPECT_EQ(topRules(counts, details, 0).size(), 0u);
}

TEST(SummarizeWAF, CountersAndJudgements) {
  std::vector<WAFAuditEvent> events = {
      // Detected although the inbound blocking rule fired (twice): counted once.
      ev(R"({"client_ip":"198.51.100.1","request":{"uri":"/a"},"response":{"status":200},"messages":[
          {"message":"SQL Injection","details":{"ruleId":"942100","severity":"2",
             "tags":["attack-sqli","OWASP_CRS/WEB_ATTACK/attack-sqli"]}},
          {"message":"Inbound Anomaly Score Exceeded","details":{"ruleId":"949110","severity":"2"}},
          {"message":"Inbound Anomaly Score Exceeded","details":{"ruleId":"949110","severity":"2"}}]})"),
      // The same, blocked: nothing for blockingNotEffective.
      ev(R"({"client_ip":"198.51.100.1","request":{"uri":"/a"},"response":{"status":403},"messages":[
          {"message":"Inbound Anomaly Score Exceeded","details":{"ruleId":"949110","severity":"2"}}]})"),
      // The outbound rule, not blocked; and the CRS setup rule.
      ev(R"({"client_ip":"198.51.100.2","request":{"uri":"/b"},"messages":[
          {"message":"Outbound Anomaly Score Exceeded","details":{"ruleId":"959100","severity":"0"}},
          {"message":"CRS is deployed without configuration","details":{"ruleId":"901001","severity":"2",
             "tags":["attack-reputation-scanner"]}}]})"),
      // No messages, no client, no URI.
      ev(R"({"response":{"status":404}})"),
  };
  events[0].geo.CountryCode = "DE";
  events[0].geo.ASN = 3320;
  events[0].geo.Organization = "DTAG";
  events[1].geo.ASN = 64500;  // no organisation: the label keeps its blank

  WAFAuditSummary s = summarizeWAF(events, false);
  EXPECT_EQ(s.eventsAnalyzed, 4);
  EXPECT_EQ(s.totalRules, 6);
  EXPECT_EQ(s.detected, 2);
  EXPECT_EQ(s.blocked, 2);
  EXPECT_EQ(s.blockingNotEffective, 2);
  EXPECT_TRUE(s.crsSetupWarning);
  EXPECT_EQ(s.actions, (std::map<std::string, int64_t>{{"blocked_or_interrupted", 2}, {"detected", 2}}));
  EXPECT_EQ(s.severities, (std::map<std::string, int64_t>{{"0", 1}, {"2", 5}}));
  EXPECT_EQ(s.ruleIds, (std::map<std::string, int64_t>{{"901001", 1}, {"942100", 1}, {"949110", 3}, {"959100", 1}}));
  // Categories once per event; attack tags per message unless equal to its category.
  EXPECT_EQ(s.attackTypes, (std::map<std::string, int64_t>{
                               {"SQLi", 1}, {"anomaly", 3}, {"attack-sqli", 1}, {"attack-reputation-scanner", 1},
                               {"scanner", 1}}));
  EXPECT_EQ(s.countries, (std::map<std::string, int64_t>{{"DE", 1}}));
  EXPECT_EQ(s.asn, (std::map<std::string, int64_t>{{"3320 DTAG", 1}, {"64500 ", 1}}));
  ASSERT_EQ(s.topRules.size(), 4u);
  EXPECT_EQ(s.topRules[0].ruleId, "949110");
  EXPECT_EQ(s.topRules[0].count, 3);
  EXPECT_EQ(s.topRules[0].message, "Inbound Anomaly Score Exceeded");
  EXPECT_EQ(s.topClientIps, (std::vector<TopItem>{{"198.51.100.1", 2}, {"198.51.100.2", 1}}));
  EXPECT_EQ(s.topUris, (std::vector<TopItem>{{"/a", 2}, {"/b", 1}}));
  EXPECT_EQ(s.topAttackTypes.front(), (TopItem{"anomaly", 3}));
  EXPECT_TRUE(s.recent.empty());
  EXPECT_EQ(summarizeWAF(events, true).recent.size(), 4u);

  // Without either blocking rule nothing is judged.
  WAFAuditSummary quiet = summarizeWAF({events[3]}, false);
  EXPECT_EQ(quiet.blockingNotEffective, 0);
  EXPECT_FALSE(quiet.crsSetupWarning);
}

// A log that is not read: zero counters, empty count objects and top
// lists, the filter echoed, blockingNotEffective and recent left out.
TEST(WAFAuditSummary, DisabledLog) {
  config::LogsConfig logs;
  logs.WAFAuditLogAnalytics.Enabled = false;
  logs.WAFAuditLogAnalytics.Path = "/nonexistent/audit.log";
  const config::GeoIPConfig geo;
  AuditLog c(logs.WAFAuditLogAnalytics, geo);
  WAFAuditSummary s = c.summary(util::Context::Background(), true, 0, EventFilter{.status = "403"});
  EXPECT_EQ(*json::Encode(s), R"({
  "schema": "quorix.gatewarden.waf.audit.summary.v1",
  "file": {
    "path": "/nonexistent/audit.log",
    "exists": false,
    "sizeBytes": 0,
    "enabled": false,
    "tier": "community-preview"
  },
  "eventsAnalyzed": 0,
  "totalRules": 0,
  "detected": 0,
  "blocked": 0,
  "crsSetupWarning": false,
  "actions": {},
  "severities": {},
  "ruleIds": {},
  "attackTypes": {},
  "countries": {},
  "asn": {},
  "topRules": [],
  "topAttackTypes": [],
  "topClientIps": [],
  "topUris": [],
  "filters": {
    "IP": "",
    "Country": "",
    "ASN": "",
    "Action": "",
    "RuleID": "",
    "Category": "",
    "Severity": "",
    "Status": "403",
    "Query": ""
  }
}
)");
}

}  // namespace
}  // namespace gatewarden::logs
