// The audit views of the built agent over real HTTP on ModSecurity's native
// audit log: the stock edge's recording (tests/fixtures/stock/, made by
// scripts/record-stock-fixtures.sh) holds the same traffic, with the same
// transaction ids, once in the native log and once in the JSON log. Every
// view must give the same events from both; only times, the raw objects and
// the file's own status may differ.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/agent_config.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kStock = std::string(GW_SOURCE_DIR) + "/tests/fixtures/stock/";
const std::string kNative = kStock + "audit-native.log";
const std::string kJSON = kStock + "audit.jsonl";
const std::string kApi = "/gatewarden/api/v1";

AgentOptions auditAgent(const std::string& path, const std::string& format) {
  AgentOptions o;
  o.configYaml = GeoipTestYaml(true) + AuditLogYaml(path, format);
  return o;
}

// The document without what two recordings of the same traffic cannot share:
// times, the raw objects and the file's status.
json::Value comparable(json::Value v) {
  if (v.is_object()) {
    json::Object out;
    for (const auto& [k, val] : v.as_object()) {
      if (k == "ts" || k == "raw" || k == "file" || k == "skippedTransactions") continue;
      if (k == "host" && val.is_string()) {
        // The Host header names the edge's port, another in each recording.
        const std::string& h = val.as_string();
        out.set(k, json::Value(h.substr(0, h.rfind(':'))));
        continue;
      }
      out.set(k, comparable(val));
    }
    return json::Value(std::move(out));
  }
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.push_back(comparable(e));
    return json::Value(std::move(out));
  }
  return v;
}

std::string text(const json::Value& v) { return json::Encode(v).value_or("(not encodable)"); }

int64_t num(const json::Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }

// The views and filters compared between the two logs.
const std::vector<std::string> kTargets = {
    "/waf/audit/page?limit=200",
    "/waf/audit/page?limit=5&offset=3",
    "/waf/audit/recent?limit=7",
    "/waf/audit/page?action=blocked_or_interrupted",
    "/waf/audit/page?action=detected&limit=3&offset=2",
    "/waf/audit/page?ruleId=942100",
    "/waf/audit/page?category=XSS",
    "/waf/audit/page?severity=critical",
    "/waf/audit/page?status=403",
    "/waf/audit/page?q=script",
    "/waf/audit/page?ip=89.160.20.112",
    "/waf/audit/page?country=SE",
    "/waf/audit/page?asn=29518",
    "/waf/audit/summary",
    "/waf/audit/summary?recent=1&limit=10",
    "/waf/audit/summary?category=SQLi",
    "/waf/incidents/page?limit=50",
    "/waf/incidents/page?ruleId=913100",
    "/waf/timeline?bucket=day",
    "/waf/timeline?bucket=day&status=200",
    "/logs/overview",
};

TEST(LogsWafNativeAPI, SameViewsAsTheJSONLog) {
  Agent fromJSON(auditAgent(kJSON, ""));
  Agent fromNative(auditAgent(kNative, "native"));
  for (const std::string& t : kTargets) {
    SCOPED_TRACE(t);
    const json::Value j = GetDoc(fromJSON, kApi + t);
    const json::Value n = GetDoc(fromNative, kApi + t);
    const std::string a = text(comparable(n)), b = text(comparable(j));
    if (a != b) {
      // The first line that differs, not two whole documents.
      std::size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      const std::size_t from = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
      ADD_FAILURE() << "native: " << a.substr(from, a.find('\n', at) - from) << "\nJSON:   "
                    << b.substr(from, b.find('\n', at) - from);
    }
    EXPECT_GT(a.size(), 100u);
  }

  // What the comparison stands on: every transaction of the recording, the
  // edge's verdicts in both engine modes, clients behind the proxy.
  const json::Value s = GetDoc(fromNative, kApi + "/waf/audit/summary");
  EXPECT_EQ(num(s.get("eventsAnalyzed")), 28);
  EXPECT_GT(num(s.get("blocked")), 10);
  EXPECT_GT(num(s.get("detected")), 10);
  EXPECT_GT(num(s.get("blockingNotEffective")), 0);
  EXPECT_GT(num(s.get("attackTypes").get("SQLi")), 0);
  EXPECT_GT(num(s.get("attackTypes").get("XSS")), 0);
  EXPECT_GT(num(s.get("attackTypes").get("scanner")), 0);
  const json::Value page = GetDoc(fromNative, kApi + "/waf/audit/page?limit=1&offset=3");
  EXPECT_EQ(num(page.get("count")), 1);
  const json::Value& ev = page.get("events").as_array().at(0);
  EXPECT_EQ(ev.get("transactionId").as_string(), "do-18");
  EXPECT_EQ(ev.get("raw").get("transaction").get("request").get("headers").get("X-Fixture-Id").as_string(), "do-18");
  const json::Value se = GetDoc(fromNative, kApi + "/waf/audit/page?country=SE");
  EXPECT_EQ(num(se.get("count")), 2);
  const json::Value overview = GetDoc(fromNative, kApi + "/logs/overview");
  EXPECT_EQ(num(overview.get("waf").get("eventsAnalyzed")), 28) << text(overview).substr(0, 2000);
}

// auto: a boundary line in the window means native, else JSON.
TEST(LogsWafNativeAPI, AutoFormat) {
  Agent native(auditAgent(kNative, "native"));
  Agent autoNative(auditAgent(kNative, "auto"));
  Agent autoJSON(auditAgent(kJSON, "Auto"));
  Agent json(auditAgent(kJSON, "json"));
  for (const std::string t : {"/waf/audit/page?limit=3", "/waf/audit/summary", "/waf/timeline?bucket=day"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(text(GetDoc(autoNative, kApi + t)), text(GetDoc(native, kApi + t)));
    EXPECT_EQ(text(GetDoc(autoJSON, kApi + t)), text(GetDoc(json, kApi + t)));
  }
  EXPECT_EQ(num(GetDoc(autoNative, kApi + "/waf/audit/summary").get("eventsAnalyzed")), 28);
}

// The JSON reader finds nothing in a native log and the other way round; a
// format the agent does not know is said so, and nothing is read.
TEST(LogsWafNativeAPI, WrongAndUnknownFormats) {
  Agent jsonOnNative(auditAgent(kNative, ""));
  EXPECT_EQ(num(GetDoc(jsonOnNative, kApi + "/waf/audit/summary").get("eventsAnalyzed")), 0);
  Agent nativeOnJSON(auditAgent(kJSON, "native"));
  EXPECT_EQ(num(GetDoc(nativeOnJSON, kApi + "/waf/audit/summary").get("eventsAnalyzed")), 0);

  Agent unknown(auditAgent(kNative, "serial"));
  for (const std::string t : {"/waf/audit/page", "/waf/audit/summary"}) {
    const json::Value d = GetDoc(unknown, kApi + t);
    const json::Value& errs = d.get("file").get("errors");
    ASSERT_EQ(errs.as_array().size(), 1u) << text(d);
    EXPECT_EQ(errs.as_array()[0].get("source").as_string(), "logs.waf");
    EXPECT_NE(errs.as_array()[0].get("message").as_string().find("serial"), std::string::npos);
    EXPECT_EQ(num(d.get("count").is_null() ? d.get("eventsAnalyzed") : d.get("count")), 0);
  }
}

// A native log being written: the window holds a transaction cut at its
// start and one not finished yet; the complete ones between are all read,
// and the newest page read from the file's end agrees with a filtered read.
TEST(LogsWafNativeAPI, WindowCutsThroughTransactions) {
  TempDir dir;
  const std::string full = gatewarden::testsupport::ReadFile(kNative);
  const std::size_t second = full.find("---A--", full.find("---A--") + 1);
  const std::size_t lastZ = full.rfind("---Z--");
  // From inside the first transaction to inside the last one.
  const std::string cut = full.substr(full.find('\n', 40) + 1, lastZ - 20 - full.find('\n', 40));
  const std::string path = dir.Write("audit.log", cut);
  ASSERT_NE(second, std::string::npos);
  Agent agent(auditAgent(path, "native"));
  const json::Value s = GetDoc(agent, kApi + "/waf/audit/summary?recent=1&limit=200");
  EXPECT_EQ(num(s.get("eventsAnalyzed")), 26);
  const json::Value recent = GetDoc(agent, kApi + "/waf/audit/recent?limit=1");
  EXPECT_EQ(recent.get("events").as_array().at(0).get("transactionId").as_string(), "do-20");
  const json::Value filtered = GetDoc(agent, kApi + "/waf/audit/recent?limit=1&status=200");
  EXPECT_EQ(filtered.get("events").as_array().at(0).get("transactionId").as_string(), "do-20");
}

// Transactions the native reader has to pass over are counted in the audit
// documents: one cut by the window's start and one whose Z line is missing,
// in a window followed by clean copies of the recording. A summary of the
// newest events, read backwards, that stops short of the window's start
// counts no cut where it stopped. The JSON log's documents have no such key.
TEST(LogsWafNativeAPI, SkippedTransactionsAreCounted) {
  TempDir dir;
  const std::string full = gatewarden::testsupport::ReadFile(kNative);
  // Damaged: from inside the first transaction on, with the Z line of the
  // third complete one taken out.
  std::string damaged = full.substr(full.find('\n', 40) + 1);
  std::size_t z = 0;
  for (int i = 0; i < 3; ++i) z = damaged.find("---Z--", z + 1);
  ASSERT_NE(z, std::string::npos);
  const std::size_t zLine = damaged.rfind('\n', z) + 1;
  damaged.erase(zLine, damaged.find('\n', z) + 1 - zLine);
  const std::string path = dir.Write("audit.log", damaged + full + full + full);

  Agent agent(auditAgent(path, "native"));
  const int64_t events = 3 * 28 + 26;
  struct Case {
    std::string target;
    int64_t skipped;
  };
  for (const Case& c : std::vector<Case>{{"/waf/audit/page?limit=500", 2},
                                         {"/waf/audit/page?status=403&limit=500", 2},
                                         {"/waf/incidents/page?limit=5", 2},
                                         {"/waf/audit/recent?limit=2", 2},
                                         {"/waf/audit/summary?limit=500", 2},
                                         {"/waf/audit/summary?limit=2", 0}}) {
    SCOPED_TRACE(c.target);
    const json::Value d = GetDoc(agent, kApi + c.target);
    ASSERT_NE(d.find("skippedTransactions"), nullptr) << text(d).substr(0, 500);
    EXPECT_EQ(num(d.get("skippedTransactions")), c.skipped);
  }
  EXPECT_EQ(num(GetDoc(agent, kApi + "/waf/audit/summary?limit=500").get("eventsAnalyzed")), events);

  // auto reads the same window as native, and counts alike.
  Agent autoAgent(auditAgent(path, "auto"));
  EXPECT_EQ(num(GetDoc(autoAgent, kApi + "/waf/audit/summary?limit=500").get("skippedTransactions")), 2);

  Agent json(auditAgent(kJSON, ""));
  for (const std::string t : {"/waf/audit/page", "/waf/audit/summary", "/waf/incidents/page"}) {
    EXPECT_EQ(GetDoc(json, kApi + t).find("skippedTransactions"), nullptr) << t;
  }
}

}  // namespace
