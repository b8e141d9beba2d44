// Log routes asked for a time range over real HTTP: the range and its
// errors, what a ranged document says it covers, rates per second of the
// range, and since=switch from the agent's mode journal.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/json_doc.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kApi = "/gatewarden/api/v1";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Epoch seconds in a strftime format, UTC.
std::string Utc(int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
// nginx's local time, the ctime form of ModSecurity's JSON audit log, RFC 3339.
std::string TimeLocal(int64_t t) { return Utc(t, "%d/%b/%Y:%H:%M:%S +0000"); }
std::string CTime(int64_t t) { return Utc(t, "%a %b %d %H:%M:%S %Y"); }
std::string TimeRfc3339(int64_t t) { return Utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string CombinedLine(int64_t t, const std::string& path, int status = 200) {
  return "203.0.113.7 - - [" + TimeLocal(t) + "] \"GET " + path + " HTTP/1.1\" " + std::to_string(status) +
         " 100 \"-\" \"curl/8\"\n";
}

std::string AuditLine(int64_t t, const std::string& id, const std::string& uri) {
  return R"({"transaction":{"client_ip":"198.51.100.9","time_stamp":")" + CTime(t) +
         R"(","unique_id":")" + id + R"(","request":{"method":"GET","uri":")" + uri +
         R"("},"response":{"http_code":403},"messages":[]}})" + "\n";
}

TEST(LogRangeApi, TrafficAnswersForItsRangeAndSaysWhatItCovers) {
  TempDir dir;
  const int64_t now = Now();
  // An hour ago, ten minutes ago, and the last two minutes.
  std::string log = CombinedLine(now - 3600, "/old") + CombinedLine(now - 600, "/ten") +
                    CombinedLine(now - 100, "/new") + CombinedLine(now - 60, "/new");
  const std::string path = dir.Write("access.log", log);
  Agent agent(AccessLogAgent(path, "combined"));

  Value doc = GetDoc(agent, kApi + "/nginx/logs/traffic?last=5m");
  EXPECT_EQ(doc.get("totals").get("requests").as_double(), 2);
  // Per second of the range, not of the span of the two events.
  EXPECT_DOUBLE_EQ(doc.get("totals").get("requestsPerSecond").as_double(), 2.0 / 300);
  const Value& cov = doc.get("coverage");
  EXPECT_EQ(cov.get("events").as_double(), 2);
  EXPECT_EQ(cov.get("slackSeconds").as_double(), 120);
  ASSERT_EQ(cov.get("files").as_array().size(), 1u);
  EXPECT_EQ(cov.get("files").as_array()[0].get("path").as_string(), path);
  EXPECT_FALSE(cov.get("files").as_array()[0].get("compressed").as_bool());
  EXPECT_TRUE(cov.get("cuts").as_array().empty());
  EXPECT_EQ(KeysOf(doc.get("range")), (std::vector<std::string>{"from", "to"}));

  // A quiet range reads zero, whatever the log held before it.
  doc = GetDoc(agent, kApi + "/nginx/logs/traffic?last=30s");
  EXPECT_EQ(doc.get("totals").get("requests").as_double(), 0);
  EXPECT_EQ(doc.get("totals").get("requestsPerSecond").as_double(), 0);

  // from/to: a past range, its events only; the page and summary alike.
  const std::string past = "from=" + std::to_string(now - 3700) + "&to=" + std::to_string(now - 3500);
  doc = GetDoc(agent, kApi + "/nginx/logs/traffic?" + past);
  EXPECT_EQ(doc.get("totals").get("requests").as_double(), 1);
  doc = GetDoc(agent, kApi + "/nginx/logs/page?" + past);
  ASSERT_EQ(doc.get("events").as_array().size(), 1u);
  EXPECT_EQ(doc.get("events").as_array()[0].get("request_uri").as_string(), "/old");
  doc = GetDoc(agent, kApi + "/nginx/logs/summary?last=15m");
  EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 3);
  EXPECT_EQ(doc.get("coverage").get("events").as_double(), 3);

  // Without a range the documents are what they always were.
  doc = GetDoc(agent, kApi + "/nginx/logs/traffic");
  EXPECT_EQ(doc.get("totals").get("requests").as_double(), 4);
  EXPECT_EQ(doc.find("range"), nullptr);
  EXPECT_EQ(doc.find("coverage"), nullptr);
}

TEST(LogRangeApi, ABadRangeIsRefusedNamingItsParameter) {
  TempDir dir;
  const std::string path = dir.Write("access.log", CombinedLine(Now(), "/x"));
  Agent agent(AccessLogAgent(path, "combined"));
  struct Case {
    std::string target, param;
  };
  const std::vector<Case> cases = {
      {"/nginx/logs/traffic?last=5x", "last"},
      {"/nginx/logs/page?last=0s", "last"},
      {"/nginx/logs/recent?from=yesterday", "from"},
      {"/nginx/logs/summary?from=200&to=100", "to"},
      {"/waf/audit/summary?last=1h&from=100", "last"},
      {"/waf/audit/page?since=monday", "since"},
      {"/waf/timeline?since=switch", "since"},  // no state directory: no switch on record
      {"/waf/incidents/page?to=never", "to"},
      {"/waf/dashboard?verdictSince=switch", "verdictSince"},
      {"/logs/overview?last=400d", "last"},
  };
  for (const Case& c : cases) {
    auto res = agent.Get(kApi + c.target);
    EXPECT_EQ(res.status, 400) << c.target << " " << res.body;
    if (res.status != 400) continue;
    Value doc = ParseDoc(res);
    EXPECT_EQ(doc.get("parameter").as_string(), c.param) << c.target;
    EXPECT_FALSE(doc.get("error").as_string().empty());
  }
}

TEST(LogRangeApi, SinceSwitchStartsAtTheLastChangeOfMode) {
  TempDir dir;
  const int64_t now = Now();
  const int64_t switchAt = now - 1800;
  std::string audit;
  for (int i = 0; i < 3; ++i) audit += AuditLine(switchAt - 600 + i, "before" + std::to_string(i), "/b");
  for (int i = 0; i < 2; ++i) audit += AuditLine(switchAt + 60 + i, "after" + std::to_string(i), "/a");
  const std::string auditPath = dir.Write("audit.log", audit);
  // The journal: the first mode seen, then a switch (only a change counts).
  dir.Write("state/waf-mode-journal.jsonl",
            R"({"at":")" + std::string("2020-01-01T00:00:00Z") + R"(","mode":"DetectionOnly","previous":"","source":"configuration"})" "\n"
            R"({"at":")" + TimeRfc3339(switchAt) + R"(","mode":"On","previous":"DetectionOnly","source":"agent"})" "\n");
  AgentOptions o;
  o.configYaml = "server:\n  stateDir: " + dir.path() + "/state\n" + AuditLogYaml(auditPath, "json");
  Agent agent(o);

  Value doc = GetDoc(agent, kApi + "/waf/audit/page?since=switch");
  ASSERT_EQ(doc.get("events").as_array().size(), 2u);
  EXPECT_EQ(doc.get("events").as_array()[0].get("transactionId").as_string(), "after1");
  EXPECT_TRUE(doc.get("range").get("sinceSwitch").as_bool());
  EXPECT_EQ(doc.get("range").get("from").as_string(), TimeRfc3339(switchAt));
  doc = GetDoc(agent, kApi + "/waf/audit/summary?since=switch");
  EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 2);
  doc = GetDoc(agent, kApi + "/waf/audit/summary?last=1h");
  EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 5);
  doc = GetDoc(agent, kApi + "/waf/audit/summary");
  EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 5);
  EXPECT_EQ(doc.find("coverage"), nullptr);
}

// A rotated day in both logs: access.log, access.log.1 and access.log.2.gz
// (and the audit log's the same, dated names for the audit log), read for a
// range with rotated files on, every event once; with rotated files off,
// only the current file's.
TEST(LogRangeApi, ARotatedDayIsReadAcrossItsFilesOnce) {
  TempDir dir;
  const int64_t now = Now();
  const int64_t start = now - 86400;
  // Three parts of a day, oldest first: 60, 50 and 40 events.
  const int counts[3] = {60, 50, 40};
  std::string access[3], audit[3];
  int64_t t = start + 10;
  for (int part = 0; part < 3; ++part) {
    for (int i = 0; i < counts[part]; ++i, t += 500) {
      access[part] += CombinedLine(t, "/p" + std::to_string(part));
      audit[part] += AuditLine(t, "p" + std::to_string(part) + "-" + std::to_string(i), "/p" + std::to_string(part));
    }
  }
  const std::string accessPath = dir.Write("access.log", access[2]);
  dir.Write("access.log.1", access[1]);
  dir.Write("access.log.2", access[0]);
  const std::string auditPath = dir.Write("audit.log", audit[2]);
  dir.Write("audit.log-20261216", audit[1]);
  dir.Write("audit.log-20261215", audit[0]);
  ASSERT_EQ(RunShell("gzip '" + dir.path() + "/access.log.2' '" + dir.path() + "/audit.log-20261215'").status, 0);
  // The current file also under its rotated name, as during a rotation.
  ASSERT_EQ(RunShell("ln '" + accessPath + "' '" + dir.path() + "/access.log-20261217'").status, 0);

  auto agentFor = [&](bool rotated) {
    AgentOptions o;
    o.configYaml = "logs:\n  accessLogAnalytics:\n    path: " + accessPath +
                   "\n    format: combined\n    rotated: " + (rotated ? "true" : "false") +
                   "\n  wafAuditLogAnalytics:\n    path: " + auditPath + "\n    format: json\n    rotated: " +
                   (rotated ? "true" : "false") + "\n";
    return o;
  };
  const std::string day = "from=" + std::to_string(start) + "&to=" + std::to_string(now);
  {
    Agent agent(agentFor(true));
    Value doc = GetDoc(agent, kApi + "/nginx/logs/traffic?" + day);
    EXPECT_EQ(doc.get("totals").get("requests").as_double(), 150);
    std::vector<std::string> files;
    for (const auto& f : doc.get("coverage").get("files").as_array())
      files.push_back(f.get("path").as_string().substr(dir.path().size() + 1) + (f.get("compressed").as_bool() ? " gz" : ""));
    EXPECT_EQ(files, (std::vector<std::string>{"access.log.2.gz gz", "access.log.1", "access.log"}));
    // The middle part alone: only its file holds it.
    const int64_t midFrom = start + 10 + 60 * 500, midTo = midFrom + 49 * 500;
    doc = GetDoc(agent, kApi + "/nginx/logs/traffic?from=" + std::to_string(midFrom) + "&to=" + std::to_string(midTo));
    EXPECT_EQ(doc.get("totals").get("requests").as_double(), 50);
    EXPECT_EQ(doc.get("paths").get("items").as_array().at(0).get("key").as_string(), "/p1");

    doc = GetDoc(agent, kApi + "/waf/audit/summary?limit=1000&" + day);
    EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 150);
    EXPECT_EQ(doc.get("coverage").get("files").as_array().size(), 3u);
    doc = GetDoc(agent, kApi + "/waf/audit/page?limit=1&" + day);
    EXPECT_EQ(doc.get("page").get("totalAvailableInWindow").as_double(), 150);
    EXPECT_EQ(doc.get("events").as_array().at(0).get("transactionId").as_string(), "p2-39");
  }
  {
    Agent agent(agentFor(false));
    Value doc = GetDoc(agent, kApi + "/nginx/logs/traffic?" + day);
    EXPECT_EQ(doc.get("totals").get("requests").as_double(), 40);
    EXPECT_EQ(doc.get("coverage").get("files").as_array().size(), 1u);
    doc = GetDoc(agent, kApi + "/waf/audit/summary?limit=1000&" + day);
    EXPECT_EQ(doc.get("eventsAnalyzed").as_double(), 40);
  }
}

}  // namespace
