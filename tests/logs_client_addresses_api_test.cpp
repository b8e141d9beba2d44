// Client addresses in the log documents of the built agent, over real HTTP:
// an IPv6 address written in any of its spellings (letter case, leading
// zeros, runs of zero groups) is one client, shown, counted, filtered and
// looked up in its one canonical form (RFC 5952: lower case, no leading
// zeros, the longest run of zero groups as "::").
#include <algorithm>
#include <sstream>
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

const std::string kApi = "/gatewarden/api/v1";
const std::string kClient = "2a02:ec0::1";
// Other spellings of kClient, as the logs and the requests may write it.
const std::vector<std::string> kSpellings = {"2A02:EC0::1", "2a02:0ec0:0000::1", "2a02:ec0:0:0:0:0:0:1"};

std::vector<std::string> top(const json::Value& arr) {
  std::vector<std::string> out;
  for (const auto& row : arr.as_array()) out.push_back(row.get("key").as_string() + "=" + row.get("count").number_text());
  return out;
}

// The addresses the fake mmdblookup was run for, in byte order (distinct
// addresses are looked up side by side).
std::vector<std::string> lookups(const TempDir& dir) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir.path() + "/lookups"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> field(const json::Value& events, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : events.as_array()) out.push_back(e.get(key).as_string());
  return out;
}

// A fake mmdblookup that logs the address of each run and answers "XY" for
// the country code and name: the GeoIP section with its one database (a file
// the fake never reads), two runs per address.
std::string fakeGeo(const TempDir& dir) {
  dir.Write("bin/mmdblookup",
            "#!/bin/sh\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = --ip ] && echo \"$2\" >> '" + dir.path() + "/lookups'; shift; done\n"
            "echo '  \"XY\" <utf8_string>'\n",
            0755);
  return "geoip:\n  countryDb: " + dir.Write("db/Country.mmdb", "x") + "\n  cityDb: /nonexistent/City.mmdb\n" +
         "  asnDb: /nonexistent/ASN.mmdb\n";
}

TEST(LogsClientAddresses, AccessLogSpellingsOfOneAddressAreOneClient) {
  TempDir dir;
  std::string log;
  for (const std::string& a : kSpellings)
    log += R"({"time":"2026-12-16T23:54:08+00:00","remote_addr":")" + a + R"(","request_uri":"/","status":200})" + "\n";
  log += R"({"time":"2026-12-16T23:54:09+00:00","remote_addr":"203.0.113.9","request_uri":"/","status":200})" "\n";
  AgentOptions o = AccessLogAgent(dir.Write("access.jsonl", log), "", fakeGeo(dir));
  o.pathPrefix = dir.path() + "/bin";
  Agent agent(o);

  json::Value summary = GetDoc(agent, kApi + "/nginx/logs/summary");
  EXPECT_EQ(top(summary.get("topIps")), (std::vector<std::string>{kClient + "=3", "203.0.113.9=1"}));
  // One lookup of the one address (two runs), under its canonical form.
  EXPECT_EQ(lookups(dir), (std::vector<std::string>{"203.0.113.9", "203.0.113.9", kClient, kClient}));

  json::Value page = GetDoc(agent, kApi + "/nginx/logs/page");
  EXPECT_EQ(field(page.get("events"), "remote_addr"),
            (std::vector<std::string>{"203.0.113.9", kClient, kClient, kClient}));
  // The raw object keeps what the log wrote.
  EXPECT_EQ(page.get("events").as_array()[1].get("raw").get("remote_addr").as_string(), kSpellings[2]);

  json::Value traffic = GetDoc(agent, kApi + "/nginx/logs/traffic");
  EXPECT_EQ(top(traffic.get("clients").get("items")), (std::vector<std::string>{kClient + "=3", "203.0.113.9=1"}));
  EXPECT_EQ(top(traffic.get("countries").get("items")), (std::vector<std::string>{"XY=4"}));

  // A client filter in any spelling takes every spelling of the address.
  for (const std::string& a : kSpellings) {
    SCOPED_TRACE(a);
    json::Value t = GetDoc(agent, kApi + "/nginx/logs/traffic?client=" + a);
    EXPECT_EQ(t.get("totals").get("requests").number_text(), "3");
    EXPECT_EQ(t.get("query").get("client").as_string(), kClient);
    EXPECT_EQ(GetDoc(agent, kApi + "/nginx/logs/page?client=" + a).get("count").number_text(), "3");
  }
}

TEST(LogsClientAddresses, AuditLogSpellingsOfOneAddressAreOneClient) {
  TempDir dir;
  auto line = [](const std::string& id, const std::string& peer, const std::string& headers) {
    return R"({"transaction":{"client_ip":")" + peer + R"(","unique_id":")" + id +
           R"(","request":{"method":"GET","uri":"/","headers":{)" + headers +
           R"(}},"response":{"http_code":403}}})" + "\n";
  };
  std::string log;
  for (std::size_t i = 0; i < kSpellings.size(); ++i) log += line("peer" + std::to_string(i), kSpellings[i], "");
  // Behind a local proxy, the address the proxy forwarded.
  log += line("proxied", "127.0.0.1", R"("Forwarded":"for=\"[2A02:0EC0::0001]:4711\"")");
  log += line("other", "203.0.113.9", "");
  AgentOptions o;
  o.configYaml = fakeGeo(dir) + AuditLogYaml(dir.Write("audit.log", log));
  o.pathPrefix = dir.path() + "/bin";
  Agent agent(o);

  json::Value summary = GetDoc(agent, kApi + "/waf/audit/summary");
  EXPECT_EQ(top(summary.get("topClientIps")), (std::vector<std::string>{kClient + "=4", "203.0.113.9=1"}));
  EXPECT_EQ(lookups(dir), (std::vector<std::string>{"203.0.113.9", "203.0.113.9", kClient, kClient}));

  json::Value page = GetDoc(agent, kApi + "/waf/audit/page");
  EXPECT_EQ(field(page.get("events"), "client_ip"),
            (std::vector<std::string>{"203.0.113.9", kClient, kClient, kClient, kClient}));

  for (const std::string& a : kSpellings) {
    SCOPED_TRACE(a);
    json::Value s = GetDoc(agent, kApi + "/waf/audit/summary?ip=" + a);
    EXPECT_EQ(s.get("eventsAnalyzed").number_text(), "4");
    EXPECT_EQ(s.get("filters").get("IP").as_string(), kClient);
    EXPECT_EQ(GetDoc(agent, kApi + "/waf/audit/page?ip=" + a).get("page").get("returned").number_text(), "4");
  }
}

}  // namespace
