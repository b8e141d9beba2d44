// The access log in nginx's own text formats, through the built agent over
// real HTTP: the same traffic logged by a real nginx at once as combined, a
// custom log_format and JSON (tests/fixtures/access-formats, made by
// scripts/record-access-fixtures.sh) gives the same events for every field
// both logs carry; lines that do not match are counted, never lost; a bad
// format is a configuration error.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/agent_config.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kBase = "/gatewarden/api/v1/nginx/logs";

std::string yaml(const std::string& path, const std::string& format) { return GeoipAbsentYaml() + AccessLogYaml(path, format); }

// A field of an event as text: absent and empty read the same (the JSON
// log writes "" where nginx's text formats write "-").
std::string text(const json::Value& e, const char* key) {
  const json::Value* v = e.find(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->as_string();
  return v->number_text();
}

const std::vector<const char*> kCombinedFields = {"remote_addr", "ts", "status", "body_bytes_sent", "referer",
                                                   "user_agent"};
const std::vector<const char*> kCustomFields = {"request_time",        "upstream_addr",         "upstream_status",
                                                 "upstream_response_time", "upstream_cache_status", "host",
                                                 "request_id"};

void expectSameEvents(const json::Value& fromJSON, const json::Value& fromText, bool custom) {
  const auto& a = fromJSON.as_array();
  const auto& b = fromText.as_array();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (const char* k : kCombinedFields) EXPECT_EQ(text(a[i], k), text(b[i], k)) << "event " << i << " " << k;
    if (custom)
      for (const char* k : kCustomFields) EXPECT_EQ(text(a[i], k), text(b[i], k)) << "event " << i << " " << k;
    // The request line's parts, where nginx parsed the request (a request
    // refused with 400 has no method in the JSON log; the text formats keep
    // the line as the client sent it).
    if (!text(a[i], "method").empty())
      for (const char* k : {"method", "request_uri", "protocol"})
        EXPECT_EQ(text(a[i], k), text(b[i], k)) << "event " << i << " " << k;
  }
}

TEST(LogsAccessFormats, CombinedAndCustomGiveTheJSONLogsEvents) {
  Agent jsonAgent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  Agent combined(AccessLogAgent(kAccessFormatsFixtures + "/access.combined.log", "combined"));
  Agent custom(AccessLogAgent(kAccessFormatsFixtures + "/access.custom.log", FixtureCustomFormat()));

  for (const std::string target : {kBase + "/recent?limit=100", kBase + "/page?limit=5&offset=3"}) {
    json::Value j = GetDoc(jsonAgent, target);
    json::Value c = GetDoc(combined, target);
    json::Value u = GetDoc(custom, target);
    EXPECT_EQ(j.find("unmatchedLines"), nullptr) << "the JSON log's documents are as before";
    EXPECT_EQ(c.get("unmatchedLines").number_text(), "0");
    EXPECT_EQ(u.get("unmatchedLines").number_text(), "0");
    EXPECT_EQ(c.get("page"), j.get("page")) << target;
    EXPECT_EQ(u.get("page"), j.get("page")) << target;
    expectSameEvents(j.get("events"), c.get("events"), false);
    expectSameEvents(j.get("events"), u.get("events"), true);
  }

  // The whole traffic is there: 16 requests, the upstream 502 with both of
  // its failed peers, the cache's miss and hit, the bytes nginx escaped.
  json::Value u = GetDoc(custom, kBase + "/recent?limit=100");
  const auto& ev = u.get("events").as_array();
  ASSERT_EQ(ev.size(), 16u);
  std::map<std::string, int> cache;
  bool sawList = false, sawEscapes = false;
  for (const auto& e : ev) {
    if (!text(e, "upstream_cache_status").empty()) ++cache[text(e, "upstream_cache_status")];
    if (text(e, "upstream_status") == "502, 502" && text(e, "upstream_addr").find(", ") != std::string::npos)
      sawList = true;
    if (text(e, "user_agent") == "Bot\x01 \"v2\" \\\\ \xC3\xA9t\xC3\xA9" &&
        text(e, "request_uri") == "/search?q=\"x\\y\"&city=G\xC3\xB6teborg")
      sawEscapes = true;
  }
  EXPECT_EQ(cache, (std::map<std::string, int>{{"HIT", 1}, {"MISS", 1}}));
  EXPECT_TRUE(sawList);
  EXPECT_TRUE(sawEscapes);

  // The summaries agree on everything both logs carry.
  json::Value sj = GetDoc(jsonAgent, kBase + "/summary");
  for (const Agent* a : {&combined, &custom}) {
    json::Value s = GetDoc(*a, kBase + "/summary");
    for (const char* k : {"eventsAnalyzed", "statusClasses", "topIps", "topUserAgents"})
      EXPECT_EQ(s.get(k), sj.get(k)) << k;
    EXPECT_EQ(s.get("unmatchedLines").number_text(), "0");
  }
  json::Value su = GetDoc(custom, kBase + "/summary");
  for (const char* k : {"cacheStatuses", "upstreamErrors", "slowRequests"}) EXPECT_EQ(su.get(k), sj.get(k)) << k;
}

TEST(LogsAccessFormats, LinesThatDoNotMatchAreCountedNotLost) {
  TempDir dir;
  const std::string path = dir.path() + "/access.log";
  std::string lines = ReadFile(kAccessFormatsFixtures + "/access.combined.log");
  // Foreign lines between the real ones: JSON, a truncated line, a line of
  // another format, a NUL byte, a very long line.
  std::string mixed;
  int n = 0;
  std::size_t pos = 0;
  while (pos < lines.size()) {
    const std::size_t nl = lines.find('\n', pos);
    mixed += lines.substr(pos, nl - pos + 1);
    pos = nl + 1;
    if (++n % 4 == 0) {
      mixed += "{\"remote_addr\":\"1.2.3.4\",\"status\":200}\n";
      mixed += lines.substr(0, 50) + "\n";
      mixed += std::string("bad\0line\n", 9);
      mixed += std::string(300000, 'x') + "\n";
    }
  }
  { std::ofstream(path, std::ios::binary) << mixed; }
  Agent agent(AccessLogAgent(path, "'combined'"));
  json::Value p = GetDoc(agent, kBase + "/page?limit=100");
  EXPECT_EQ(p.get("count").number_text(), "16");
  EXPECT_EQ(p.get("unmatchedLines").number_text(), "16");  // four foreign lines after every fourth
  EXPECT_EQ(p.get("events").as_array().size(), 16u);
  // The newest page read from the end counts only the lines it looked at:
  // the four after the last real line, then four more before the fifth.
  json::Value s = GetDoc(agent, kBase + "/summary?limit=2");
  EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "2");
  EXPECT_EQ(s.get("unmatchedLines").number_text(), "4");
  s = GetDoc(agent, kBase + "/summary?limit=5");
  EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "5");
  EXPECT_EQ(s.get("unmatchedLines").number_text(), "8");

  // The same file read as JSON: one event (the JSON line), no count.
  Agent asJSON(AccessLogAgent(path, ""));
  json::Value j = GetDoc(asJSON, kBase + "/page?limit=100");
  EXPECT_EQ(j.get("count").number_text(), "4");
  EXPECT_EQ(j.find("unmatchedLines"), nullptr);
}

// A log_format with a 20,000-byte literal after $http_user_agent, and a line
// of megabytes whose agent is that literal's first byte over and over (a
// near miss at every place, the shape that makes a plain substring search
// quadratic): every view reads the whole window well inside the request's
// deadline, so none is cut short, and the hostile line is one unmatched line.
TEST(LogsAccessFormats, ALongLiteralAndAHugeLineAreReadInOnePass) {
  TempDir dir;
  const std::string lit(20000, 'x');
  const std::string format = "'$remote_addr [$time_local] \"$request\" $status \"${http_user_agent}" + lit + "\"'";
  std::string log;
  for (int i = 0; i < 3; ++i) {
    log += "198.51.100." + std::to_string(i + 1) + " [01/Jan/2024:00:00:0" + std::to_string(i) +
           " +0000] \"GET /" + std::to_string(i) + " HTTP/1.1\" 200 \"curl/8" + lit + "\"\n";
  }
  log += "198.51.100.9 [01/Jan/2024:00:00:05 +0000] \"GET /x HTTP/1.1\" 200 \"" + std::string(6u << 20, 'x') + "y\"\n";
  const std::string path = dir.Write("access.log", log);
  AgentOptions o = AccessLogAgent(path, format);
  o.configYaml += "    maxReadBytes: 16777216\nserver:\n  requestTimeout: 3s\n";
  Agent agent(o);
  for (const std::string& target : {kBase + "/page?limit=10", kBase + "/summary?limit=10", kBase + "/traffic"}) {
    HttpResponse r = agent.Get(target);
    ASSERT_EQ(r.status, 200) << target << "\n" << r.raw.substr(0, 300);
    json::Value d = ParseDoc(r);
    EXPECT_EQ(d.get("file").find("errors"), nullptr) << target << ": " << r.body.substr(0, 600);
    EXPECT_EQ(d.get("unmatchedLines").number_text(), "1") << target;
  }
  EXPECT_EQ(GetDoc(agent, kBase + "/page?limit=10").get("count").number_text(), "3");
  EXPECT_EQ(GetDoc(agent, kBase + "/summary?limit=10").get("eventsAnalyzed").number_text(), "3");
  EXPECT_EQ(GetDoc(agent, kBase + "/traffic").get("eventsScanned").number_text(), "3");
}

// "auto": the format of the access_log directive naming the log's path, as
// a (fake) nginx -T prints it; a failing nginx -T is an error of the file.
TEST(LogsAccessFormats, AutoFindsTheFormatInNginxT) {
  TempDir bin;
  const std::string log = kAccessFormatsFixtures + "/access.custom.log";
  { std::ofstream(bin.path() + "/dump") << "# configuration file /etc/nginx/nginx.conf:\nhttp {\n  log_format gw_custom "
                                        << FixtureCustomFormat() << ";\n  access_log /var/log/nginx/access.log;\n"
                                        << "  server {\n    access_log " << log << " gw_custom;\n  }\n}\n"; }
  {
    std::ofstream s(bin.path() + "/nginx");
    s << "#!/bin/sh\n[ \"$1\" = -T ] || exit 2\necho run >>\"" << bin.path() << "/runs\"\n"
      << "[ -f \"" << bin.path() << "/fail\" ] && { echo 'nginx: [emerg] broken' >&2; exit 1; }\n"
      << "cat \"" << bin.path() << "/dump\"\n";
  }
  ASSERT_EQ(::chmod((bin.path() + "/nginx").c_str(), 0755), 0);
  AgentOptions o = AccessLogAgent(log, "auto");
  o.pathPrefix = bin.path();
  Agent autoAgent(o);
  Agent custom(AccessLogAgent(log, FixtureCustomFormat()));
  json::Value a = GetDoc(autoAgent, kBase + "/recent?limit=100");
  EXPECT_EQ(a.get("file").find("errors"), nullptr) << a.get("file").get("errors").as_array().size();
  EXPECT_EQ(a.get("unmatchedLines").number_text(), "0");
  EXPECT_EQ(a.get("events"), GetDoc(custom, kBase + "/recent?limit=100").get("events"));
  GetDoc(autoAgent, kBase + "/summary");
  EXPECT_EQ(ReadFile(bin.path() + "/runs"), "run\n") << "nginx -T runs once for many reads";

  { std::ofstream(bin.path() + "/fail") << "1"; }
  AgentOptions failing = AccessLogAgent(kAccessFormatsFixtures + "/access.combined.log", "AUTO");
  failing.pathPrefix = bin.path();
  Agent broken(failing);
  json::Value b = GetDoc(broken, kBase + "/page");
  EXPECT_TRUE(b.get("events").is_null());
  const auto& errs = b.get("file").get("errors").as_array();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].get("message").as_string().find("logs.accessLogAnalytics.format: auto: nginx -T: exit status 1"),
            std::string::npos)
      << errs[0].get("message").as_string();
}

TEST(LogsAccessFormats, AnUnusableFormatIsAConfigurationError) {
  TempDir dir;
  struct Case {
    std::string format;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"'$remote_addr \"$request\"", "unbalanced quote"},
                                         {"'$remote_user $foo'", "the format has no variable the agent reads"},
                                         {"''", "empty format"}}) {
    const std::string cfg = dir.path() + "/agent.yaml";
    { std::ofstream(cfg) << yaml(dir.path() + "/access.log", c.format); }
    RunOutput r = RunAgent({"-check-config", "-config", cfg});
    EXPECT_EQ(r.status, 1) << c.format;
    EXPECT_NE((r.out + r.err).find("logs.accessLogAnalytics.format: " + c.message), std::string::npos)
        << c.format << "\n" << r.out << r.err;
  }
  const std::string cfg = dir.path() + "/agent.yaml";
  { std::ofstream(cfg) << yaml(dir.path() + "/access.log", FixtureCustomFormat()); }
  RunOutput ok = RunAgent({"-check-config", "-config", cfg});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}

}  // namespace
