// The audit log routes of the built agent over real HTTP: real ModSecurity
// v3 JSON audit lines (tests/fixtures/logs/audit.log, made by
// make-fixtures.sh with the engine On, then DetectionOnly), GeoIP through
// the real mmdblookup and MaxMind's test databases, and hand-made hostile
// lines. The dashboard over the same lines: logs_waf_dashboard_api_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/conn.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kAudit = std::string(GW_SOURCE_DIR) + "/tests/fixtures/logs/audit.log";
const std::string kApi = "/gatewarden/api/v1";

// Agent settings: the audit log at path, GeoIP from MaxMind's test
// databases (or none), a fallback country of XX; extra lines go into the
// audit log's section.
std::string yaml(const std::string& path, bool geo, const std::string& auditExtra = "") {
  return GeoipTestYaml(geo) + AuditLogYaml(path) + auditExtra;
}

AgentOptions withAudit(const std::string& path, bool geo = false, const std::string& auditExtra = "") {
  AgentOptions o;
  o.configYaml = yaml(path, geo, auditExtra);
  return o;
}

int64_t num(const json::Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }

std::map<std::string, int64_t> counts(const json::Value& obj) {
  std::map<std::string, int64_t> m;
  for (const auto& [k, v] : obj.as_object()) m[k] = num(v);
  return m;
}

std::vector<std::string> field(const json::Value& events, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : events.as_array()) out.push_back(e.get(key).as_string());
  return out;
}

TEST(LogsWafAPI, SummaryOfRealAuditLinesWithGeoIP) {
  Agent agent(withAudit(kAudit, true));
  HttpResponse r = agent.Get(kApi + "/waf/audit/summary");
  ASSERT_EQ(r.status, 200) << r.raw;
  ExpectKeyOrder(r.body, 2,
                 {"schema", "file", "eventsAnalyzed", "totalRules", "detected", "blocked", "crsSetupWarning",
                  "blockingNotEffective", "actions", "severities", "ruleIds", "attackTypes", "countries", "asn",
                  "topRules", "topAttackTypes", "topClientIps", "topUris", "filters"});
  json::Value s = ParseDoc(r);
  EXPECT_EQ(s.get("schema").as_string(), "quorix.gatewarden.waf.audit.summary.v1");
  EXPECT_EQ(num(s.get("eventsAnalyzed")), 22);
  // Eleven requests blocked with the engine On (a 502 among them), the same
  // eleven only detected in DetectionOnly (its 502 counts as blocked).
  EXPECT_EQ(num(s.get("blocked")), 12);
  EXPECT_EQ(num(s.get("detected")), 10);
  EXPECT_EQ(num(s.get("blockingNotEffective")), 10);  // 949110 fired, answered 200
  EXPECT_FALSE(s.get("crsSetupWarning").as_bool());
  EXPECT_EQ(num(s.get("ruleIds").get("949110")), 20);
  EXPECT_EQ(num(s.get("ruleIds").get("930110")), 8);  // matched twice per event: messages count
  EXPECT_EQ(num(s.get("attackTypes").get("SQLi")), 8);
  // Clients behind the proxy (X-Forwarded-For after a private peer, X-Real-IP
  // and Forwarded with a bracketed IPv6 address and a port after loopback)
  // looked up in the test databases; the others keep the fallback country.
  EXPECT_EQ(counts(s.get("countries")), (std::map<std::string, int64_t>{{"GB", 2}, {"SE", 2}, {"US", 2}, {"XX", 16}}));
  EXPECT_EQ(counts(s.get("asn")), (std::map<std::string, int64_t>{{"209 Unknown", 2}, {"29518 Bredband2 AB", 2}}));
  std::map<std::string, int64_t> clients;
  for (const auto& row : s.get("topClientIps").as_array()) clients[row.get("key").as_string()] = num(row.get("count"));
  EXPECT_EQ(clients, (std::map<std::string, int64_t>{{"127.0.0.1", 14},
                                                     {"2001:db8:cafe::17", 2},
                                                     {"216.160.83.56", 2},
                                                     {"81.2.69.142", 2},
                                                     {"89.160.20.112", 2}}));
  const json::Value& top = s.get("topRules").as_array().at(0);
  EXPECT_EQ(top.get("ruleId").as_string(), "949110");
  EXPECT_EQ(top.get("category").as_string(), "anomaly");
  EXPECT_EQ(KeysOf(s.get("filters")).size(), 9u);
  EXPECT_EQ(s.find("recent"), nullptr);

  // A country filter needs every event's GeoIP data: the Swedish client
  // forwarded by a private peer.
  json::Value se = GetDoc(agent, kApi + "/waf/audit/page?country=se");
  EXPECT_EQ(field(se.get("events"), "client_ip"), (std::vector<std::string>{"89.160.20.112", "89.160.20.112"}));
  const json::Value& ev = se.get("events").as_array().at(0);
  EXPECT_EQ(ev.get("geoip").get("city").as_string(), "Linköping");
  EXPECT_EQ(ev.get("geoip").get("source").as_string(), "local_mmdb");
  EXPECT_EQ(ev.get("raw").get("transaction").get("client_ip").as_string(), "10.0.0.7");
  json::Value gb = GetDoc(agent, kApi + "/waf/incidents/page?limit=1&asn=telekom");
  EXPECT_EQ(num(gb.get("count")), 0);
  json::Value asn = GetDoc(agent, kApi + "/waf/audit/page?asn=29518");
  EXPECT_EQ(num(asn.get("page").get("totalAvailableInWindow")), 2);
}

TEST(LogsWafAPI, EventsPagesCardsAndTimeline) {
  Agent agent(withAudit(kAudit));
  HttpResponse r = agent.Get(kApi + "/waf/audit/page?limit=1");
  ASSERT_EQ(r.status, 200);
  ExpectKeyOrder(r.body, 2, {"schema", "file", "count", "page", "events"});
  ExpectKeyOrder(r.body, 6,
                 {"ts", "transactionId", "client_ip", "host", "method", "uri", "status", "action", "ruleIds",
                  "ruleCount", "categories", "messages", "geoip", "raw"});
  json::Value newest = ParseDoc(r);
  const json::Value& e = newest.get("events").as_array().at(0);
  EXPECT_EQ(e.get("client_ip").as_string(), "81.2.69.142");  // X-Real-IP after a loopback peer
  EXPECT_EQ(e.get("host").as_string(), "edge.fixtures.test:48327");
  EXPECT_EQ(e.get("ts").as_string(), "Wed Dec 16 15:29:02 2026");
  EXPECT_EQ(e.get("action").as_string(), "detected");
  EXPECT_EQ(e.find("engineMode"), nullptr);
  EXPECT_EQ(e.get("messages").as_array().at(0).get("line").number_text(), "46");
  EXPECT_EQ(e.get("geoip").get("country_code").as_string(), "XX");

  // The standard Forwarded form with a bracketed IPv6 address and a port.
  json::Value fwd = GetDoc(agent, kApi + "/waf/audit/recent?ip=2001:db8:cafe::17");
  EXPECT_EQ(num(fwd.get("count")), 2);
  EXPECT_EQ(fwd.get("events").as_array().at(1).get("status").number_text(), "403");

  // Filters read through the query; every page of blocked events once.
  std::vector<std::string> ids;
  std::string target = kApi + "/waf/audit/page?limit=5&action=BLOCKED_OR_INTERRUPTED";
  for (int i = 0; i < 5; ++i) {
    json::Value p = GetDoc(agent, target);
    for (const auto& ev : p.get("events").as_array()) ids.push_back(ev.get("transactionId").as_string());
    EXPECT_EQ(num(p.get("page").get("totalAvailableInWindow")), 12);
    if (!p.get("page").get("hasNext").as_bool()) break;
    target = kApi + "/waf/audit/page?limit=5&action=BLOCKED_OR_INTERRUPTED&offset=" +
             p.get("page").get("nextOffset").number_text();
  }
  EXPECT_EQ(ids.size(), 12u);
  json::Value none = GetDoc(agent, kApi + "/waf/audit/page?ruleId=9421");
  EXPECT_TRUE(none.get("events").is_null());
  EXPECT_EQ(none.get("page").get("note").as_string(), "server-side pagination over filtered bounded tail read window");
  json::Value text = GetDoc(agent, kApi + "/waf/audit/page?q=DROP%20TABLE&severity=warning&status=403");
  EXPECT_EQ(num(text.get("count")), 1);

  // Incident cards: the first message names the incident.
  HttpResponse c = agent.Get(kApi + "/waf/incidents/page?limit=2&ruleId=913100");
  ExpectKeyOrder(c.body, 6,
                 {"id", "ts", "title", "summary", "severity", "severityLabel", "category", "action", "status",
                  "client_ip", "geoip", "method", "uri", "ruleIds", "messages", "raw"});
  json::Value cards = ParseDoc(c);
  EXPECT_EQ(cards.get("schema").as_string(), "quorix.gatewarden.waf.incidents.page.v1");
  const json::Value& card = cards.get("cards").as_array().at(0);
  EXPECT_EQ(card.get("title").as_string(), "scanner \u00b7 rule 913100");
  EXPECT_EQ(card.get("summary").as_string(), "Found User-Agent associated with security scanner");
  json::Value page = GetDoc(agent, kApi + "/waf/audit/page?limit=2&ruleId=913100");
  EXPECT_EQ(cards.get("page"), page.get("page"));
  EXPECT_EQ(card.get("id"), page.get("events").as_array().at(0).get("transactionId"));
  json::Value emptyCards = GetDoc(agent, kApi + "/waf/incidents/page?ip=192.0.2.1");
  EXPECT_TRUE(emptyCards.get("cards").is_array());
  EXPECT_EQ(emptyCards.get("cards").as_array().size(), 0u);

  // The timeline: minute buckets by default, the name echoed as written.
  json::Value tl = GetDoc(agent, kApi + "/waf/timeline");
  EXPECT_EQ(tl.get("bucket").as_string(), "minute");
  EXPECT_EQ(tl.get("limit").number_text(), "200");
  std::vector<std::string> keys = field(tl.get("items"), "bucket");
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-12-16T15:28:00Z", "2026-12-16T15:29:00Z"}));
  json::Value hours = GetDoc(agent, kApi + "/waf/timeline?bucket=HOUR&status=200");
  EXPECT_EQ(hours.get("bucket").as_string(), "HOUR");
  ASSERT_EQ(hours.get("items").as_array().size(), 1u);
  const json::Value& h = hours.get("items").as_array().at(0);
  EXPECT_EQ(h.get("bucket").as_string(), "2026-12-16T15:00:00Z");
  EXPECT_EQ(num(h.get("total")), 10);
  EXPECT_EQ(num(h.get("detected")), 10);
  EXPECT_EQ(num(h.get("blocked")), 0);
  EXPECT_EQ(num(h.get("rules").get("949110")), 10);
}

TEST(LogsWafAPI, Parameters) {
  Agent agent(withAudit(kAudit, false, "    recentLimit: 4\n"));
  auto limitOf = [&](const std::string& q) { return num(GetDoc(agent, kApi + "/waf/audit/page" + q).get("page").get("limit")); };
  auto offsetOf = [&](const std::string& q) {
    return num(GetDoc(agent, kApi + "/waf/audit/page" + q).get("page").get("offset"));
  };
  EXPECT_EQ(limitOf(""), 4);
  EXPECT_EQ(limitOf("?limit=abc"), 4);
  EXPECT_EQ(limitOf("?limit=%207%20"), 7);
  EXPECT_EQ(limitOf("?limit=5000"), 200);
  EXPECT_EQ(num(GetDoc(agent, kApi + "/waf/timeline?limit=5000").get("limit")), 1000);
  EXPECT_EQ(offsetOf("?cursor=20"), 20);
  EXPECT_EQ(offsetOf("?offset=10&cursor=20"), 10);
  EXPECT_EQ(offsetOf("?offset=-3"), 0);

  // recent, summaries only: true, 1 or yes in any case.
  EXPECT_EQ(GetDoc(agent, kApi + "/waf/audit/summary?recent=TRUE").get("recent").as_array().size(), 4u);
  EXPECT_EQ(GetDoc(agent, kApi + "/waf/audit/summary?recent=on").find("recent"), nullptr);
  EXPECT_EQ(num(GetDoc(agent, kApi + "/waf/audit/summary?limit=2").get("eventsAnalyzed")), 2);

  // Filter names are case-sensitive; values are trimmed.
  json::Value lower = GetDoc(agent, kApi + "/waf/audit/summary?ruleid=913100&limit=50");
  EXPECT_EQ(num(lower.get("eventsAnalyzed")), 22);
  EXPECT_EQ(lower.get("filters").get("RuleID").as_string(), "");
  json::Value exact = GetDoc(agent, kApi + "/waf/audit/summary?ruleId=%20913100%20&limit=50");
  EXPECT_EQ(num(exact.get("eventsAnalyzed")), 4);
  EXPECT_EQ(exact.get("filters").get("RuleID").as_string(), "913100");

  // recent and page behave alike.
  EXPECT_EQ(agent.Get(kApi + "/waf/audit/recent?limit=3&offset=1").body,
            agent.Get(kApi + "/waf/audit/page?limit=3&offset=1").body);

  // The overview ignores limits and filters: both logs' RecentLimit, no filter.
  json::Value ov = GetDoc(agent, kApi + "/logs/overview?limit=1&status=999&recent=1");
  EXPECT_EQ(KeysOf(ov), (std::vector<std::string>{"nginx", "schema", "waf"}));
  EXPECT_EQ(ov.get("schema").as_string(), "quorix.gatewarden.logs.overview.v1");
  EXPECT_EQ(num(ov.get("waf").get("eventsAnalyzed")), 4);
  EXPECT_EQ(ov.get("waf").get("filters").get("Status").as_string(), "");
  EXPECT_EQ(ov.get("waf").find("recent"), nullptr);
  EXPECT_FALSE(ov.get("nginx").get("file").get("exists").as_bool());

  for (const char* path : {"/waf/audit/recent", "/waf/audit/page", "/waf/audit/summary", "/waf/incidents/page",
                           "/waf/timeline", "/logs/overview", "/waf/dashboard"}) {
    EXPECT_EQ(agent.Post(kApi + path).status, 405) << path;
  }
}

// Lines an attacker shapes: bad UTF-8, a cut-off last line, lines that are
// no object; a log replaced by a FIFO or a directory.
TEST(LogsWafAPI, HostileAndUnreadableLogs) {
  TempDir dir;
  const std::string log = dir.Write(
      "audit.log",
      std::string(R"({"transaction":{"client_ip":"198.51.100.1","unique_id":"bad-utf8","request":{"uri":"/a)") +
          "\xff\xfe" + R"("},"messages":[{"message":"x)" + "\xc3" + R"(","details":{"ruleId":"1"}}]}})" + "\n" +
          "[\"an array\"]\n"
          "plain text\n" +
          R"({"client_ip":"198.51.100.2","unique_id":"flat","messages":"none"} trailing)" + "\n" +
          R"({"client_ip":"198.51.100.3","unique_id":"ok"})" + "\n" +
          R"({"transaction":{"client_ip":"198.51.100.4","unique_id":"cut")");
  Agent agent(withAudit(log));
  json::Value p = GetDoc(agent, kApi + "/waf/audit/page");
  EXPECT_EQ(field(p.get("events"), "transactionId"), (std::vector<std::string>{"ok", "bad-utf8"}));
  const json::Value& bad = p.get("events").as_array().at(1);
  EXPECT_EQ(bad.get("uri").as_string(), "/a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(bad.get("messages").as_array().at(0).get("message").as_string(), "x\xef\xbf\xbd");

  ::mkfifo((dir.path() + "/fifo").c_str(), 0644);
  ::mkdir((dir.path() + "/dir").c_str(), 0755);
  for (const std::string name : {"fifo", "dir"}) {
    Agent other(withAudit(dir.path() + "/" + name));
    json::Value s = GetDoc(other, kApi + "/waf/audit/summary");
    EXPECT_EQ(num(s.get("eventsAnalyzed")), 0) << name;
    EXPECT_EQ(s.get("file").get("exists").as_bool(), name == "fifo");
    EXPECT_EQ(s.get("file").find("errors") != nullptr, name == "fifo");
    json::Value pg = GetDoc(other, kApi + "/waf/audit/page");
    EXPECT_TRUE(pg.get("events").is_null());
    EXPECT_EQ(pg.get("page").get("note").as_string(), "bounded tail window; request more pages with nextOffset");
  }
}

// Clients behind proxy chains as ModSecurity logs them: a Forwarded header
// naming several hops, one sent on two lines (written as a repeated member),
// and peers in ranges no Internet client comes from.
TEST(LogsWafAPI, ClientsBehindProxyChains) {
  TempDir dir;
  auto line = [](const char* id, const char* peer, const char* headers) {
    return std::string(R"({"transaction":{"client_ip":")") + peer + R"(","unique_id":")" + id +
           R"(","request":{"method":"GET","uri":"/","headers":{"Host":"shop.example",)" + headers +
           R"(}},"response":{"http_code":403}}})" + "\n";
  };
  const std::string log = dir.Write(
      "audit.log",
      line("hops", "127.0.0.1", R"("Forwarded":"for=10.0.0.1, for=198.51.100.17")") +
          line("hops-quoted", "127.0.0.1", R"("Forwarded":"for=\"10.0.0.1:80\";proto=http, for=\"[2001:db8::17]:4711\"")") +
          line("two-lines", "127.0.0.1", R"("Forwarded":"for=203.0.113.60","X-Test":"x","Forwarded":"for=10.0.0.2")") +
          line("shared", "100.64.3.4", R"("X-Forwarded-For":"169.254.9.9, 198.51.100.40")") +
          line("link-local", "fe80::1", R"("X-Real-IP":"203.0.113.41")") +
          line("public-peer", "198.51.100.7", R"("Forwarded":"for=203.0.113.9")"));
  Agent agent(withAudit(log));
  json::Value p = GetDoc(agent, kApi + "/waf/audit/page");
  EXPECT_EQ(field(p.get("events"), "client_ip"),
            (std::vector<std::string>{"198.51.100.7", "203.0.113.41", "198.51.100.40", "203.0.113.60",
                                      "2001:db8::17", "198.51.100.17"}));
  // Both lines of the repeated header reach the served event.
  const json::Value& two = p.get("events").as_array().at(3);
  ASSERT_EQ(two.get("transactionId").as_string(), "two-lines");
  EXPECT_EQ(two.get("raw").get("transaction").get("request").get("headers").get("Forwarded").as_string(),
            "for=203.0.113.60, for=10.0.0.2");
}

std::vector<int> pidsIn(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// A client that hangs up while the summary looks its clients up: the
// lookups running are killed and no more start.
TEST(LogsWafAPI, ClientThatGoesAwayStopsTheLookups) {
  TempDir dir;
  dir.Write("bin/mmdblookup", "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 300\n", 0755);
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += R"({"client_ip":"198.51.100.)" + std::to_string(i) + R"("})" + "\n";
  AgentOptions o = withAudit(dir.Write("audit.log", lines));
  o.configYaml = "geoip:\n  countryDb: " + dir.Write("db/Country.mmdb", "x") + "\n  cityDb: " +
                 dir.Write("db/City.mmdb", "x") + "\n  asnDb: " + dir.Write("db/ASN.mmdb", "x") +
                 "\nlogs:\n  wafAuditLogAnalytics:\n    path: " + dir.path() + "/audit.log\n";
  o.pathPrefix = dir.path() + "/bin";
  Agent agent(o);

  Conn client(agent.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET " + kApi + "/waf/audit/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string pidsFile = dir.path() + "/bin/pids";
  ASSERT_TRUE(WaitUntil([&] { return !pidsIn(ReadFile(pidsFile)).empty(); }, 10000)) << "no lookup started";
  client.Close();  // the client goes away while lookups hang

  auto allGone = [&] {
    for (int pid : pidsIn(ReadFile(pidsFile))) {
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(allGone, 10000)) << "hanging lookups were never killed: " << ReadFile(pidsFile);
  const std::size_t started = pidsIn(ReadFile(pidsFile)).size();
  EXPECT_LT(started, 20u * 10u);
  EXPECT_FALSE(WaitUntil([&] { return pidsIn(ReadFile(pidsFile)).size() > started; }, 1500))
      << "lookups went on: " << ReadFile(pidsFile);
  EXPECT_TRUE(agent.Running());
}

// The audit log rotated by copytruncate while a page filtered by country
// reads it (between its walk that gathers the clients, whose GeoIP lookups
// run the rotation here, and the walk that matches the events): the page
// says in its file errors that the log was truncated under the read, and
// holds no event of the text written since.
TEST(LogsWafAPI, CopytruncateDuringAReadIsAFileError) {
  TempDir dir;
  std::string before, after;
  for (int i = 1; i <= 30; ++i)
    before += R"({"transaction":{"client_ip":"198.51.100.)" + std::to_string(i) + R"(","unique_id":"old-)" +
              std::to_string(i) + R"(","response":{"http_code":403}}})" + "\n";
  for (int i = 1; i <= 20; ++i)
    after += R"({"transaction":{"client_ip":"203.0.113.)" + std::to_string(i) + R"(","unique_id":"new-)" +
             std::to_string(i) + R"(","response":{"http_code":403}}})" + "\n";
  const std::string audit = dir.Write("audit.log", before);
  dir.Write("rotated.log", after);
  // The first lookup copies the log away and truncates it in place; nginx
  // then writes new transactions from its start.
  dir.Write("bin/mmdblookup",
            "#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\n"
            "if mkdir \"$d/rotation\" 2>/dev/null; then cp \"$d/audit.log\" \"$d/audit.log.1\"; "
            "cat \"$d/rotated.log\" > \"$d/audit.log\"; fi\n"
            "echo '  \"SE\" <utf8_string>'\n",
            0755);
  AgentOptions o;
  o.configYaml = "geoip:\n  countryDb: " + dir.Write("db/Country.mmdb", "x") +
                 "\n  cityDb: /nonexistent/City.mmdb\n  asnDb: /nonexistent/ASN.mmdb\n" + AuditLogYaml(audit);
  o.pathPrefix = dir.path() + "/bin";
  Agent agent(o);

  json::Value page = GetDoc(agent, kApi + "/waf/audit/page?country=SE&limit=100");
  ASSERT_TRUE(PathExists(dir.path() + "/rotation")) << "the rotation never ran";
  const json::Value* errors = page.get("file").find("errors");
  ASSERT_NE(errors, nullptr) << "the page does not say the log was truncated under it";
  ASSERT_EQ(errors->as_array().size(), 1u);
  EXPECT_EQ(errors->as_array()[0].get("source").as_string(), "logs.waf");
  EXPECT_NE(errors->as_array()[0].get("message").as_string().find("truncated while it was read"), std::string::npos)
      << errors->as_array()[0].get("message").as_string();
  const json::Value& events = page.get("events");
  if (!events.is_null()) {
    for (const auto& e : events.as_array()) {
      EXPECT_EQ(e.get("client_ip").as_string().rfind("198.51.100.", 0), 0u) << "an event of the new text";
    }
  }
  // The next read finds the new log as it is, whole, with nothing to say.
  json::Value next = GetDoc(agent, kApi + "/waf/audit/page?country=SE&limit=100");
  EXPECT_EQ(next.get("file").find("errors"), nullptr);
  EXPECT_EQ(next.get("count").number_text(), "20");
}

}  // namespace

// Records the audit log keeps for their status alone (the two 502s of a dead
// upstream) count as blocked unless rulesOnly asks for rule matches only;
// every filtered route takes the switch, and a value that is neither on nor
// off is refused.
TEST(LogsWafAPI, RulesOnlyLeavesOutRecordsWithoutARule) {
  Agent agent(withAudit(kAudit, false, "    recentLimit: 50\n"));
  json::Value all = GetDoc(agent, kApi + "/waf/audit/summary");
  EXPECT_EQ(num(all.get("eventsAnalyzed")), 22);
  EXPECT_EQ(num(all.get("blocked")), 12);
  EXPECT_EQ(all.get("filters").find("RulesOnly"), nullptr);  // absent: the document as before

  json::Value ruled = GetDoc(agent, kApi + "/waf/audit/summary?rulesOnly=TRUE");
  EXPECT_EQ(num(ruled.get("eventsAnalyzed")), 20);
  EXPECT_EQ(num(ruled.get("blocked")), 10);
  EXPECT_EQ(num(ruled.get("detected")), num(all.get("detected")));
  EXPECT_TRUE(ruled.get("filters").get("RulesOnly").as_bool());

  json::Value statusOnly = GetDoc(agent, kApi + "/waf/audit/page?status=502");
  EXPECT_EQ(num(statusOnly.get("count")), 2);
  for (const auto& ev : statusOnly.get("events").as_array()) EXPECT_EQ(ev.get("ruleCount").number_text(), "0");
  EXPECT_TRUE(GetDoc(agent, kApi + "/waf/audit/page?status=502&rulesOnly=1").get("events").is_null());
  EXPECT_EQ(num(GetDoc(agent, kApi + "/waf/audit/page?status=502&rulesOnly=no").get("count")), 2);
  EXPECT_EQ(agent.Get(kApi + "/waf/audit/page?rulesOnly=0").body, agent.Get(kApi + "/waf/audit/page").body);

  json::Value cards = GetDoc(agent, kApi + "/waf/incidents/page?rulesOnly=yes&limit=100");
  EXPECT_EQ(cards.get("cards").as_array().size(), 20u);
  for (const auto& c : cards.get("cards").as_array()) EXPECT_NE(c.get("uri").as_string(), "/broken/upstream");

  int64_t total = 0;
  const json::Value timeline = GetDoc(agent, kApi + "/waf/timeline?rulesOnly=true");
  for (const auto& b : timeline.get("items").as_array()) total += num(b.get("total"));
  EXPECT_EQ(total, 20);
  EXPECT_EQ(num(GetDoc(agent, kApi + "/waf/dashboard?rulesOnly=true").get("window").get("blocked")), 10);

  for (const char* path : {"/waf/audit/recent", "/waf/audit/page", "/waf/audit/summary", "/waf/incidents/page",
                           "/waf/timeline", "/waf/dashboard"}) {
    HttpResponse bad = agent.Get(kApi + path + std::string("?rulesOnly=maybe"));
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_NE(bad.body.find("rulesOnly must be true or false"), std::string::npos) << bad.body;
  }
}
