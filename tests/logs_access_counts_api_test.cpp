// What the access log routes of the built agent count, over real HTTP, for
// values no well-behaved nginx writes: statuses outside 100-599 belong to no
// class (counted apart under "other", matched by no class filter), and byte
// sums stop at the 64-bit limit instead of wrapping.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/json_doc.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kLogs = "/gatewarden/api/v1/nginx/logs";

std::map<std::string, int64_t> counts(const json::Value& obj) {
  std::map<std::string, int64_t> m;
  for (const auto& [k, v] : obj.as_object()) m[k] = std::stoll(v.number_text());
  return m;
}

// One JSON access log line at 2026-12-16T23:54:08Z from 203.0.113.9.
std::string jsonLine(const std::string& status, const std::string& bodyBytes = "5") {
  return R"({"time":"2026-12-16T23:54:08+00:00","remote_addr":"203.0.113.9","method":"GET","request_uri":"/",)"
         R"("status":)" + status + R"(,"body_bytes_sent":)" + bodyBytes + "}\n";
}

// The same request in nginx's combined format.
std::string combinedLine(const std::string& status, const std::string& bodyBytes = "5") {
  return "203.0.113.9 - - [16/Dec/2026:23:54:08 +0000] \"GET / HTTP/1.1\" " + status + " " + bodyBytes +
         " \"-\" \"curl/7.88.1\"\n";
}

TEST(LogsAccessCounts, StatusesOutsideTheClassesAreCountedApart) {
  TempDir dir;
  // 000 is what nginx logs for a request it never answered; the others are
  // what a broken or hostile writer may put in the log.
  std::string jsonLog = jsonLine("200") + jsonLine("404");
  for (const char* s : {"0", R"("000")", R"("009")", "-1", "600", "999"}) jsonLog += jsonLine(s);
  std::string combinedLog = combinedLine("200") + combinedLine("404");
  for (const char* s : {"000", "009", "600", "999"}) combinedLog += combinedLine(s);
  const std::string jsonPath = dir.Write("access.jsonl", jsonLog);
  const std::string combinedPath = dir.Write("access.log", combinedLog);

  struct Case {
    std::string name, path, format;
    int64_t other;
  };
  for (const Case& c : {Case{"json", jsonPath, "", 6}, Case{"combined", combinedPath, "combined", 4}}) {
    SCOPED_TRACE(c.name);
    Agent agent(AccessLogAgent(c.path, c.format));
    const std::map<std::string, int64_t> want{{"2xx", 1}, {"4xx", 1}, {"other", c.other}};

    json::Value summary = GetDoc(agent, kLogs + "/summary");
    EXPECT_EQ(counts(summary.get("statusClasses")), want);

    json::Value traffic = GetDoc(agent, kLogs + "/traffic");
    EXPECT_EQ(counts(traffic.get("statusClasses")), want);
    // The series counts each event once: the one point holds them all.
    const json::Array& points = traffic.get("series").get("points").as_array();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].get("2xx").number_text(), "1");
    EXPECT_EQ(points[0].get("5xx").number_text(), "0");
    EXPECT_EQ(points[0].get("other").number_text(), std::to_string(c.other));

    // A class filter takes only the statuses of its class.
    EXPECT_EQ(GetDoc(agent, kLogs + "/traffic?status=2xx").get("totals").get("requests").number_text(), "1");
    EXPECT_EQ(GetDoc(agent, kLogs + "/traffic?status=5xx").get("totals").get("requests").number_text(), "0");
    json::Value page = GetDoc(agent, kLogs + "/page?status=2xx");
    ASSERT_EQ(page.get("count").number_text(), "1");
    EXPECT_EQ(page.get("events").as_array()[0].get("status").number_text(), "200");
    EXPECT_EQ(GetDoc(agent, kLogs + "/page?status=1xx,2xx,3xx,4xx,5xx").get("count").number_text(), "2");

    // The scrape carries the class the summary counts.
    const std::string metrics = agent.Get("/metrics").body;
    EXPECT_NE(metrics.find("gatewarden_nginx_access_log_status_total{status_class=\"other\"} " +
                           std::to_string(c.other) + "\n"),
              std::string::npos)
        << metrics;
  }
}

TEST(LogsAccessCounts, ByteSumsStopAtTheLimitInsteadOfWrapping) {
  TempDir dir;
  const std::string most = "9223372036854775807";  // the largest signed 64-bit number
  const std::string jsonPath =
      dir.Write("access.jsonl", jsonLine("200", most) + jsonLine("200", "\"" + most + "\"") + jsonLine("200", "1100"));
  const std::string combinedPath =
      dir.Write("access.log", combinedLine("200", most) + combinedLine("200", most) + combinedLine("200", "1100"));
  for (const auto& [path, format] : std::vector<std::pair<std::string, std::string>>{{jsonPath, ""},
                                                                                     {combinedPath, "combined"}}) {
    SCOPED_TRACE(path);
    Agent agent(AccessLogAgent(path, format));
    json::Value traffic = GetDoc(agent, kLogs + "/traffic");
    EXPECT_EQ(traffic.get("totals").get("requests").number_text(), "3");
    EXPECT_EQ(traffic.get("totals").get("bytes").number_text(), most);
    EXPECT_EQ(traffic.get("totals").get("bytesPerSecond").number_text(), "9223372036854776000");
    for (const char* list : {"clients", "paths", "methods"}) {
      const json::Value& top = traffic.get(list);
      ASSERT_EQ(top.get("items").as_array().size(), 1u) << list;
      EXPECT_EQ(top.get("items").as_array()[0].get("bytes").number_text(), most) << list;
      EXPECT_EQ(top.get("otherBytes").number_text(), "0") << list;
    }
  }
}

}  // namespace
