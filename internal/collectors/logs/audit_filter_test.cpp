// The audit filter: each condition, their conjunction, and the free-text
// search text.
#include <gtest/gtest.h>

#include <string>

#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/json/encode.hpp"

namespace gatewarden::logs {
namespace {

// Fills the derived fields (severity label and name, category) through the same helpers a real
// event uses, so the severity and category cases see real values.
WAFMessage message(std::string text, std::string rule, std::string severity, std::vector<std::string> tags,
                   std::string data = "") {
  WAFMessage m;
  m.message = std::move(text);
  m.ruleID = std::move(rule);
  m.severity = std::move(severity);
  m.severityLabel = severityLabel(m.severity);
  m.severityName = severityName(m.severity);
  m.tags = std::move(tags);
  m.data = std::move(data);
  m.category = primaryCategory(m.tags, m.message, m.ruleID);
  return m;
}

// Host and transaction id are set only so the free-text cases can show they are not searched.
WAFAuditEvent sample() {
  WAFAuditEvent ev;
  ev.clientIP = "198.51.100.23";
  ev.host = "union.example";
  ev.transactionID = "union-1";
  ev.method = "GET";
  ev.uri = "/items?id=1";
  ev.status = 403;
  ev.action = kActionBlocked;
  // The second message has no severity and no data; the "unknown" severity case passes only
  // through it.
  ev.messages = {message("SQL Injection Attack", "942100", "2", {"attack-sqli"}, "Matched UNION SELECT"),
                 message("Inbound Anomaly Score Exceeded", "949110", "", {"anomaly-evaluation"})};
  ev.ruleIDs = {"942100", "949110"};
  ev.ruleCount = 2;
  ev.categories = {"SQLi", "anomaly"};
  ev.geo.CountryCode = "DE";
  ev.geo.ASN = 3320;
  ev.geo.Organization = "Deutsche Telekom AG";
  return ev;
}

TEST(MatchWAFEvent, Conditions) {
  struct Case {
    const char* name;
    EventFilter f;
    bool want;
  };
  // Each condition is tested alone with a passing and a failing value, then in combination. Exact
  // fields reject prefixes, and fold-case fields accept other cases.
  const Case cases[] = {
      {"no filter", {}, true},
      {"ip exact", {.ip = "198.51.100.23"}, true},
      {"ip prefix", {.ip = "198.51.100.2"}, false},
      {"country any case", {.country = "de"}, true},
      {"other country", {.country = "FR"}, false},
      {"asn number", {.asn = "3320"}, true},
      {"asn part of the number", {.asn = "332"}, true},  // "3320 deutsche telekom ag" contains it
      {"asn organisation, any case", {.asn = "TELEKOM"}, true},
      {"asn label", {.asn = "3320 deutsche"}, true},
      {"asn other", {.asn = "64500"}, false},
      {"action in capitals", {.action = "BLOCKED_OR_INTERRUPTED"}, true},
      {"action detected", {.action = "detected"}, false},
      {"rule id", {.ruleID = "949110"}, true},
      {"rule id prefix", {.ruleID = "9421"}, false},
      {"category any case", {.category = "sqli"}, true},
      {"category absent", {.category = "XSS"}, false},
      {"severity label", {.severity = "warning"}, true},
      {"severity number", {.severity = "2"}, true},
      {"severity name", {.severity = "WARNING"}, true},
      {"severity of no message", {.severity = "critical"}, false},
      {"severity unknown (the anomaly message has none)", {.severity = "unknown"}, true},
      {"status", {.status = "403"}, true},
      {"status other", {.status = "40"}, false},
      {"free text in the data, any case", {.query = "union"}, true},
      {"free text in the uri", {.query = "ITEMS?ID"}, true},
      {"free text in a tag", {.query = "anomaly-eval"}, true},
      {"free text only in the host", {.query = "union.example"}, false},
      {"free text only in the transaction id", {.query = "union-1"}, false},
      {"free text in the organisation", {.query = "telekom"}, false},
      {"all together", {.ip = "198.51.100.23", .country = "DE", .action = "blocked_or_interrupted", .status = "403"},
       true},
      {"one condition fails", {.ip = "198.51.100.23", .status = "200"}, false},
      {"rules only, the event has rules", {.rulesOnly = true}, true},
  };
  const WAFAuditEvent ev = sample();
  // The case name is printed with any failure.
  for (const Case& c : cases) EXPECT_EQ(matchWAFEvent(ev, c.f), c.want) << c.name;

  // An event without GeoIP data has ASN 0.
  WAFAuditEvent bare;
  // A default event's ASN is 0, which formats as "0" and so equals the condition exactly.
  EXPECT_TRUE(matchWAFEvent(bare, {.asn = "0"}));
  // An empty country code equals no given country.
  EXPECT_FALSE(matchWAFEvent(bare, {.country = "ZZ"}));

  // A record logged for its status alone (an upstream's 502) is out when
  // only rule matches are wanted, and so is one whose only message names no
  // rule; without the switch both stay in.
  WAFAuditEvent upstream;
  upstream.status = 502;
  upstream.action = kActionBlocked;
  // Copies the 502 record and then gives it one message without a rule id. ruleIDs stays empty
  // while ruleCount is 1, and rulesOnly looks only at ruleIDs.
  WAFAuditEvent ruleless = upstream;
  ruleless.messages = {message("plain text", "", "", {})};
  ruleless.ruleCount = 1;
  for (const WAFAuditEvent* e : {&upstream, &ruleless}) {
    EXPECT_FALSE(matchWAFEvent(*e, {.rulesOnly = true}));
    // The action condition alone still admits both records.
    EXPECT_TRUE(matchWAFEvent(*e, {.action = "blocked_or_interrupted"}));
  }
}

TEST(MatchWAFEvent, SearchText) {
  // The double blank comes from the empty data of the second message. Categories appear
  // lower-cased, and no blank follows the last tag.
  EXPECT_EQ(searchText(sample()),
            "198.51.100.23 get /items?id=1 blocked_or_interrupted 942100 949110 sqli anomaly"
            " sql injection attack matched union select attack-sqli"
            " inbound anomaly score exceeded  anomaly-evaluation");
}

TEST(EventFilter, WrittenWithAllNineKeys) {
  // All nine string keys are written even when empty; RulesOnly is omitted while false.
  EXPECT_EQ(*json::Encode(EventFilter{.country = "DE"}), R"({
  "IP": "",
  "Country": "DE",
  "ASN": "",
  "Action": "",
  "RuleID": "",
  "Category": "",
  "Severity": "",
  "Status": "",
  "Query": ""
}
)");
  EXPECT_TRUE(EventFilter{}.empty());
  EXPECT_FALSE(EventFilter{.query = "x"}.empty());
  // empty() compares the whole struct, so the switch alone counts as a condition.
  EXPECT_FALSE(EventFilter{.rulesOnly = true}.empty());
  // The switch is written only when set, so documents without it stay as
  // they were.
  const std::string on = *json::Encode(EventFilter{.rulesOnly = true});
  // Checks that RulesOnly is written last, right after Query.
  EXPECT_NE(on.find(R"("Query": "",
  "RulesOnly": true
})"), std::string::npos) << on;
  EXPECT_TRUE(EventFilter{.asn = "1"}.needsGeo());
  // Only a country or ASN condition needs GeoIP data; a client address condition does not.
  EXPECT_FALSE(EventFilter{.ip = "1"}.needsGeo());
}

}  // namespace
}  // namespace gatewarden::logs
