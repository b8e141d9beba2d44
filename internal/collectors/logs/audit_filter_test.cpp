// The audit filter: each condition, their conjunction, and the free-text
// search text.
#include <gtest/gtest.h>

#include <string>

#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/json/encode.hpp"

namespace gatewarden::logs {
namespace {

WAFMessage message(std::string text, std::string rule, std::string severity, std::vector<std::string> tags,
                   std::string data = "") {
  WAFMessage m;
  m.Message = std::move(text);
  m.RuleID = std::move(rule);
  m.Severity = std::move(severity);
  m.SeverityLabel = severityLabel(m.Severity);
  m.SeverityName = severityName(m.Severity);
  m.Tags = std::move(tags);
  m.Data = std::move(data);
  m.Category = primaryCategory(m.Tags, m.Message, m.RuleID);
  return m;
}

WAFAuditEvent sample() {
  WAFAuditEvent ev;
  ev.ClientIP = "198.51.100.23";
  ev.Host = "union.example";
  ev.TransactionID = "union-1";
  ev.Method = "GET";
  ev.URI = "/items?id=1";
  ev.Status = 403;
  ev.Action = kActionBlocked;
  ev.Messages = {message("SQL Injection Attack", "942100", "2", {"attack-sqli"}, "Matched UNION SELECT"),
                 message("Inbound Anomaly Score Exceeded", "949110", "", {"anomaly-evaluation"})};
  ev.RuleIDs = {"942100", "949110"};
  ev.RuleCount = 2;
  ev.Categories = {"SQLi", "anomaly"};
  ev.Geo.CountryCode = "DE";
  ev.Geo.ASN = 3320;
  ev.Geo.Organization = "Deutsche Telekom AG";
  return ev;
}

TEST(MatchWAFEvent, Conditions) {
  struct Case {
    const char* name;
    EventFilter f;
    bool want;
  };
  const Case cases[] = {
      {"no filter", {}, true},
      {"ip exact", {.IP = "198.51.100.23"}, true},
      {"ip prefix", {.IP = "198.51.100.2"}, false},
      {"country any case", {.Country = "de"}, true},
      {"other country", {.Country = "FR"}, false},
      {"asn number", {.ASN = "3320"}, true},
      {"asn part of the number", {.ASN = "332"}, true},  // "3320 deutsche telekom ag" contains it
      {"asn organisation, any case", {.ASN = "TELEKOM"}, true},
      {"asn label", {.ASN = "3320 deutsche"}, true},
      {"asn other", {.ASN = "64500"}, false},
      {"action in capitals", {.Action = "BLOCKED_OR_INTERRUPTED"}, true},
      {"action detected", {.Action = "detected"}, false},
      {"rule id", {.RuleID = "949110"}, true},
      {"rule id prefix", {.RuleID = "9421"}, false},
      {"category any case", {.Category = "sqli"}, true},
      {"category absent", {.Category = "XSS"}, false},
      {"severity label", {.Severity = "warning"}, true},
      {"severity number", {.Severity = "2"}, true},
      {"severity name", {.Severity = "WARNING"}, true},
      {"severity of no message", {.Severity = "critical"}, false},
      {"severity unknown (the anomaly message has none)", {.Severity = "unknown"}, true},
      {"status", {.Status = "403"}, true},
      {"status other", {.Status = "40"}, false},
      {"free text in the data, any case", {.Query = "union"}, true},
      {"free text in the uri", {.Query = "ITEMS?ID"}, true},
      {"free text in a tag", {.Query = "anomaly-eval"}, true},
      {"free text only in the host", {.Query = "union.example"}, false},
      {"free text only in the transaction id", {.Query = "union-1"}, false},
      {"free text in the organisation", {.Query = "telekom"}, false},
      {"all together", {.IP = "198.51.100.23", .Country = "DE", .Action = "blocked_or_interrupted", .Status = "403"},
       true},
      {"one condition fails", {.IP = "198.51.100.23", .Status = "200"}, false},
      {"rules only, the event has rules", {.RulesOnly = true}, true},
  };
  const WAFAuditEvent ev = sample();
  for (const Case& c : cases) EXPECT_EQ(matchWAFEvent(ev, c.f), c.want) << c.name;

  // An event without GeoIP data has ASN 0.
  WAFAuditEvent bare;
  EXPECT_TRUE(matchWAFEvent(bare, {.ASN = "0"}));
  EXPECT_FALSE(matchWAFEvent(bare, {.Country = "ZZ"}));

  // A record logged for its status alone (an upstream's 502) is out when
  // only rule matches are wanted, and so is one whose only message names no
  // rule; without the switch both stay in.
  WAFAuditEvent upstream;
  upstream.Status = 502;
  upstream.Action = kActionBlocked;
  WAFAuditEvent ruleless = upstream;
  ruleless.Messages = {message("plain text", "", "", {})};
  ruleless.RuleCount = 1;
  for (const WAFAuditEvent* e : {&upstream, &ruleless}) {
    EXPECT_FALSE(matchWAFEvent(*e, {.RulesOnly = true}));
    EXPECT_TRUE(matchWAFEvent(*e, {.Action = "blocked_or_interrupted"}));
  }
}

TEST(MatchWAFEvent, SearchText) {
  EXPECT_EQ(searchText(sample()),
            "198.51.100.23 get /items?id=1 blocked_or_interrupted 942100 949110 sqli anomaly"
            " sql injection attack matched union select attack-sqli"
            " inbound anomaly score exceeded  anomaly-evaluation");
}

TEST(EventFilter, WrittenWithAllNineKeys) {
  EXPECT_EQ(*json::Encode(EventFilter{.Country = "DE"}), R"({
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
  EXPECT_FALSE(EventFilter{.Query = "x"}.empty());
  EXPECT_FALSE(EventFilter{.RulesOnly = true}.empty());
  // The switch is written only when set, so documents without it stay as
  // they were.
  const std::string on = *json::Encode(EventFilter{.RulesOnly = true});
  EXPECT_NE(on.find(R"("Query": "",
  "RulesOnly": true
})"), std::string::npos) << on;
  EXPECT_TRUE(EventFilter{.ASN = "1"}.needsGeo());
  EXPECT_FALSE(EventFilter{.IP = "1"}.needsGeo());
}

}  // namespace
}  // namespace gatewarden::logs
