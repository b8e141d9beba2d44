// The GeoIP routes of the built agent over real HTTP, with the real
// mmdblookup against MaxMind's test databases, or a fake tool on its PATH.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/conn.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using gatewarden::testsupport::Agent;
using gatewarden::testsupport::AgentOptions;
using gatewarden::testsupport::HttpResponse;
using gatewarden::testsupport::TempDir;
using gatewarden::testsupport::WaitUntil;
namespace json = gatewarden::json;

// Each test that reads real databases takes them from this directory, which comes from a
// build-time definition rather than from the agent's own configuration.
const std::string kData = std::string(GW_GEOIP_TESTDATA);

// Text in extra is inserted before the fallback block and must carry the two-space indent to land
// inside geoip. The fixed fallback values here are the ones fallbackDoc expects, so a change to
// one must be made in both.
std::string geoYaml(const std::string& dir, const std::string& country, const std::string& city,
                    const std::string& asn, const std::string& extra = "") {
  return "geoip:\n"
         "  dbDir: " + dir + "\n"
         "  countryDb: " + country + "\n"
         "  cityDb: " + city + "\n"
         "  asnDb: " + asn + "\n" + extra +
         "  fallback:\n"
         "    countryCode: XX\n"
         "    countryName: Nowhere\n"
         "    city: Nocity\n"
         "    region: Noregion\n"
         "    latitude: 1.5\n"
         "    longitude: -2.5\n"
         "    organization: Noorg\n"
         "    asn: 64512\n";
}

// Points the agent at the three test databases with no engine line, so these agents answer through
// the mmdblookup tool and are the reference the library-engine test compares against.
AgentOptions realDatabases() {
  AgentOptions o;
  o.configYaml = geoYaml(kData, kData + "/GeoLite2-Country-Test.mmdb", kData + "/GeoLite2-City-Test.mmdb",
                         kData + "/GeoLite2-ASN-Test.mmdb");
  return o;
}

std::string lookupDoc(const std::string& ip, const std::string& cc, const std::string& cn, const std::string& city,
                      const std::string& region, const std::string& lat, const std::string& lon,
                      const std::string& asn, const std::string& org, const std::string& source) {
  return "{\n"
         "  \"schema\": \"quorix.gatewarden.geoip.lookup.v1\",\n"
         "  \"ip\": \"" + ip + "\",\n"
         "  \"country_code\": \"" + cc + "\",\n"
         "  \"country_name\": \"" + cn + "\",\n"
         "  \"city\": \"" + city + "\",\n"
         "  \"region\": \"" + region + "\",\n"
         "  \"latitude\": \"" + lat + "\",\n"
         "  \"longitude\": \"" + lon + "\",\n"
         "  \"asn\": " + asn + ",\n"
         "  \"organization\": \"" + org + "\",\n"
         "  \"source\": \"" + source + "\"\n"
         "}\n";
}

// Every field comes from geoYaml's fallback, so only the source differs, and it tells why the
// fallback was used: no database, an invalid address, or no entry in a local database.
std::string fallbackDoc(const std::string& ip, const std::string& source) {
  return lookupDoc(ip, "XX", "Nowhere", "Nocity", "Noregion", "1.5", "-2.5", "64512", "Noorg", source);
}

// Every route is checked the same way: status 200, UTF-8 JSON and nosniff. On failure the raw
// response is printed.
void expectJSON200(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// Bodies are compared byte for byte, so field order and indentation are part of what is tested.
// The databases block is reused in both documents at the same nesting depth.
TEST(GeoAPI, StatusAndSummaryDescribeTheDatabases) {
  Agent agent(realDatabases());
  const std::string dbs =
      "{\n"
      "    \"asn\": {\n"
      "      \"editionId\": \"GeoLite2-ASN\",\n"
      "      \"path\": \"" + kData + "/GeoLite2-ASN-Test.mmdb\",\n"
      "      \"valid\": true,\n"
      "      \"sizeBytes\": 12653\n"
      "    },\n"
      "    \"city\": {\n"
      "      \"editionId\": \"GeoLite2-City\",\n"
      "      \"path\": \"" + kData + "/GeoLite2-City-Test.mmdb\",\n"
      "      \"valid\": true,\n"
      "      \"sizeBytes\": 21088\n"
      "    },\n"
      "    \"country\": {\n"
      "      \"editionId\": \"GeoLite2-Country\",\n"
      "      \"path\": \"" + kData + "/GeoLite2-Country-Test.mmdb\",\n"
      "      \"valid\": true,\n"
      "      \"sizeBytes\": 18012\n"
      "    }\n"
      "  }";

  HttpResponse status = agent.Get("/gatewarden/api/v1/geo/status");
  expectJSON200(status);
  // The status document keeps its own field order and embeds the fallback template, whose source
  // reads fallback_no_database even while the databases are valid.
  EXPECT_EQ(status.body,
            "{\n"
            "  \"schema\": \"quorix.gatewarden.geoip.status.v1\",\n"
            "  \"enabled\": true,\n"
            "  \"provider\": \"maxmind\",\n"
            "  \"available\": true,\n"
            "  \"active\": true,\n"
            "  \"source\": \"local_mmdb\",\n"
            "  \"databaseDirectory\": \"" + kData + "\",\n"
            "  \"databases\": " + dbs + ",\n"
            "  \"fallback\": {\n"
            "    \"schema\": \"quorix.gatewarden.geoip.lookup.v1\",\n"
            "    \"country_code\": \"XX\",\n"
            "    \"country_name\": \"Nowhere\",\n"
            "    \"city\": \"Nocity\",\n"
            "    \"region\": \"Noregion\",\n"
            "    \"latitude\": \"1.5\",\n"
            "    \"longitude\": \"-2.5\",\n"
            "    \"asn\": 64512,\n"
            "    \"organization\": \"Noorg\",\n"
            "    \"source\": \"fallback_no_database\"\n"
            "  }\n"
            "}\n");

  HttpResponse summary = agent.Get("/gatewarden/api/v1/geo/summary");
  expectJSON200(summary);
  // The summary's keys come out in alphabetical order, unlike the status document's.
  EXPECT_EQ(summary.body,
            "{\n"
            "  \"active\": true,\n"
            "  \"available\": true,\n"
            "  \"databases\": " + dbs + ",\n"
            "  \"enabled\": true,\n"
            "  \"provider\": \"maxmind\",\n"
            "  \"schema\": \"quorix.gatewarden.geoip.summary.v1\",\n"
            "  \"source\": \"local_mmdb\"\n"
            "}\n");
}

// Strict mode with only missing files still answers 200. The failure shows up in the document, not
// as an HTTP error.
TEST(GeoAPI, StrictWithoutDatabasesReportsAnErrorAndFallsBack) {
  AgentOptions o;
  o.configYaml = geoYaml("/nonexistent", "/nonexistent/C.mmdb", "/nonexistent/Ci.mmdb", "/nonexistent/A.mmdb",
                         "  strict: true\n");
  Agent agent(o);
  HttpResponse status = agent.Get("/gatewarden/api/v1/geo/status");
  expectJSON200(status);
  json::Value doc = json::Parse(status.body, json::NumberMode::Literal).value;
  EXPECT_FALSE(doc.get("available").as_bool());
  EXPECT_FALSE(doc.get("active").as_bool());
  EXPECT_EQ(doc.get("source").as_string(), "fallback_no_database");
  // A database that cannot be read is marked invalid and carries no sizeBytes at all, rather than
  // a zero.
  EXPECT_FALSE(doc.get("databases").get("city").get("valid").as_bool());
  EXPECT_EQ(doc.get("databases").get("city").find("sizeBytes"), nullptr);
  // Exactly one error is expected, tagged with the geoip source, not one error per missing file.
  ASSERT_EQ(doc.get("errors").as_array().size(), 1u) << status.body;
  EXPECT_EQ(doc.get("errors").as_array()[0].get("source").as_string(), "geoip");
  EXPECT_EQ(doc.get("errors").as_array()[0].get("message").as_string(),
            "strict mode enabled but no valid GeoIP database is available");

  // Strict mode does not refuse lookups. They answer with the fallback and the no-database source.
  HttpResponse l = agent.Get("/gatewarden/api/v1/geo/lookup?ip=81.2.69.142");
  expectJSON200(l);
  EXPECT_EQ(l.body, fallbackDoc("81.2.69.142", "fallback_no_database"));
}

TEST(GeoAPI, LookupWithTheRealTool) {
  Agent agent(realDatabases());
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"?ip=81.2.69.142", lookupDoc("81.2.69.142", "GB", "United Kingdom", "London", "England", "51.514200",
                                    "-0.093100", "64512", "Noorg", "local_mmdb")},
      {"?ip=1.128.0.0", lookupDoc("1.128.0.0", "XX", "Nowhere", "Nocity", "Noregion", "1.5", "-2.5", "1221",
                                  "Telstra Pty Ltd", "local_mmdb")},
      // No entry in any database: the fallback values with the local source.
      {"?ip=8.8.8.8", fallbackDoc("8.8.8.8", "local_mmdb")},
      {"", fallbackDoc("127.0.0.1", "local_mmdb")},
      {"?ip=", fallbackDoc("127.0.0.1", "local_mmdb")},
      // The parameter is not trimmed: an address with blanks is invalid.
      {"?ip=%2081.2.69.142%20", fallbackDoc(" 81.2.69.142 ", "invalid_ip")},
      {"?ip=localhost", fallbackDoc("localhost", "invalid_ip")},
      {"?ip=fe80::1%25eth0", fallbackDoc("fe80::1%eth0", "invalid_ip")},
      {"?ip=%3Cb%3E", fallbackDoc("\\u003cb\\u003e", "invalid_ip")},
  };
  for (const auto& c : cases) {
    HttpResponse r = agent.Get("/gatewarden/api/v1/geo/lookup" + c.query);
    expectJSON200(r);
    EXPECT_EQ(r.body, c.want) << "query: " << c.query;
  }
}

// enabled takes the word Disabled here. The databases stay available but inactive, and every
// lookup answers the fallback with the no-database source.
TEST(GeoAPI, DisabledGeoIPAnswersFallbackWithDatabasesPresent) {
  AgentOptions o = realDatabases();
  o.configYaml = geoYaml(kData, kData + "/GeoLite2-Country-Test.mmdb", kData + "/GeoLite2-City-Test.mmdb",
                         kData + "/GeoLite2-ASN-Test.mmdb", "  enabled: Disabled\n");
  Agent agent(o);
  json::Value sum = json::Parse(agent.Get("/gatewarden/api/v1/geo/summary").body, json::NumberMode::Literal).value;
  EXPECT_FALSE(sum.get("enabled").as_bool());
  EXPECT_TRUE(sum.get("available").as_bool());
  EXPECT_FALSE(sum.get("active").as_bool());
  EXPECT_EQ(sum.get("source").as_string(), "fallback_no_database");
  EXPECT_EQ(agent.Get("/gatewarden/api/v1/geo/lookup?ip=81.2.69.142").body,
            fallbackDoc("81.2.69.142", "fallback_no_database"));
}

// Each case in the fake tool exercises one rule of reading its output. A quoted value is taken.
// Unquoted text such as the country name is refused, so the fallback is used. A number inside
// text, like the latitude, is picked out. A run that exits non-zero is ignored even though it
// printed, so longitude falls back. A run that hangs is cut off, so city falls back. Unmatched
// paths such as region print 'nothing' and fall back.
TEST(GeoAPI, FakeToolOutputsArePickedAndTheAddressIsPassedAsSent) {
  // Answers by data path: a quoted code, a number inside other text, a
  // non-integer ASN, a failing run and a run that hangs past its limit.
  TempDir bin;
  const std::string log = bin.path() + "/calls.log";
  bin.Write("mmdblookup",
            "#!/bin/sh\n"
            "echo \"$*\" >> '" + log + "'\n"
            "case \"$*\" in\n"
            "  *'country iso_code') echo '  \"DE\" <utf8_string>' ;;\n"
            "  *'country names en') echo 'Germany without quotes' ;;\n"
            "  *'location latitude') echo 'lat=52.5200 (approx 3 km)' ;;\n"
            "  *'location longitude') echo '\"13.40\"'; exit 5 ;;\n"
            "  *'city names en') exec sleep 300 ;;\n"
            "  *autonomous_system_number) echo '\"AS3320\"' ;;\n"
            "  *autonomous_system_organization) echo '\"Deutsche Telekom AG\"' ;;\n"
            "  *) echo 'nothing' ;;\n"
            "esac\n",
            0755);
  TempDir dbs;
  AgentOptions o;
  o.pathPrefix = bin.path();
  // The country database path does not exist, yet country_code is DE, so the country code is read
  // through another database that does exist.
  o.configYaml = geoYaml(dbs.path(), "/nonexistent/Country.mmdb", dbs.Write("City.mmdb", "x"),
                         dbs.Write("ASN.mmdb", "x"));
  Agent agent(o);
  HttpResponse r = agent.Get("/gatewarden/api/v1/geo/lookup?ip=2001:db8::1");
  expectJSON200(r);
  // ASN "AS3320" does not begin with an integer, so the fallback ASN is lost.
  EXPECT_EQ(r.body, lookupDoc("2001:db8::1", "DE", "Nowhere", "Nocity", "Noregion", "52.5200", "-2.5", "0",
                              "Deutsche Telekom AG", "local_mmdb"));
  // The log shows the argument order and that the address reaches the tool exactly as sent. The
  // hanging city query is logged before it sleeps, so its line is present.
  const std::string calls = gatewarden::testsupport::ReadFile(log);
  EXPECT_NE(calls.find("--file " + dbs.path() + "/City.mmdb --ip 2001:db8::1 city names en\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("--file " + dbs.path() + "/ASN.mmdb --ip 2001:db8::1 autonomous_system_organization\n"),
            std::string::npos)
      << calls;
}

// Each line the fake tool appends ends in a newline, so counting newlines counts the queries
// started.
size_t countLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(GeoAPI, ClientThatGoesAwayStopsTheQueries) {
  // Every query records its pid and hangs; a full lookup would run ten of
  // them, each until its own limit ends it.
  TempDir bin;
  // exec makes sleep take over the shell's pid, so the recorded pid is the process that hangs and
  // the one that must be killed.
  bin.Write("mmdblookup", "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 300\n", 0755);
  TempDir dbs;
  AgentOptions o;
  o.pathPrefix = bin.path();
  o.configYaml = geoYaml(dbs.path(), dbs.Write("Country.mmdb", "x"), dbs.Write("City.mmdb", "x"),
                         dbs.Write("ASN.mmdb", "x"));
  Agent agent(o);

  gatewarden::testsupport::Conn client(agent.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /gatewarden/api/v1/geo/lookup?ip=81.2.69.142 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));

  const std::string pidsFile = bin.path() + "/pids";
  auto pids = [&] { return gatewarden::testsupport::ReadFile(pidsFile); };
  // Closing before the first query starts would test nothing, so the test waits until one pid has
  // been recorded.
  ASSERT_TRUE(WaitUntil([&] { return countLines(pids()) >= 1; }, 10000)) << "the first query never started";
  client.Close();  // the client goes away while the first query hangs

  // stoi stops at the first newline, so this reads the first query's pid.
  const int first = std::stoi(pids());
  // Signal 0 only probes the process. The probe failing with ESRCH means the process no longer
  // exists, which shows the agent killed the query instead of waiting out its limit.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(first, 0) == -1 && errno == ESRCH; }, 10000))
      << "the hanging query was never killed";
  // Left running, the lookup would start its next query at once.
  EXPECT_FALSE(WaitUntil([&] { return countLines(pids()) > 1; }, 1500)) << "queries went on: " << pids();
  // Dropping a client mid-lookup must not bring the agent down.
  EXPECT_TRUE(agent.Running());
}

// The in-process engine over HTTP: the same documents as the tool gives,
// without running it (a tool on PATH that only records its runs is never
// called), and for the log views that enrich their clients.
TEST(GeoAPI, LibraryEngineAnswersAsTheToolWithoutRunningIt) {
  TempDir bin;
  const std::string marker = bin.path() + "/ran";
  // The fake tool leaves a marker and fails, so the marker's absence at the end shows the library
  // engine never ran it.
  bin.Write("mmdblookup", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n", 0755);
  const std::string dbs = geoYaml(kData, kData + "/GeoLite2-Country-Test.mmdb", kData + "/GeoLite2-City-Test.mmdb",
                                  kData + "/GeoLite2-ASN-Test.mmdb", "  engine: Library\n");
  const std::string audit = std::string(GW_SOURCE_DIR) + "/tests/fixtures/logs/audit.log";
  // The access log path does not exist, so only the audit fixture supplies clients to enrich.
  const std::string logs = "logs:\n  accessLogAnalytics:\n    path: /nonexistent/access.jsonl\n"
                           "  wafAuditLogAnalytics:\n    path: " + audit + "\n";
  AgentOptions lo;
  lo.configYaml = dbs + logs;
  lo.pathPrefix = bin.path();
  Agent library(lo);
  AgentOptions to;
  // The same databases and logs without the engine line make this agent the tool-based reference
  // for every comparison below.
  to.configYaml = geoYaml(kData, kData + "/GeoLite2-Country-Test.mmdb", kData + "/GeoLite2-City-Test.mmdb",
                          kData + "/GeoLite2-ASN-Test.mmdb") + logs;
  Agent tool(to);
  // The addresses cover an IPv4 entry, one with only an ASN entry, an IPv6 address, one not in any
  // database, no parameter, a hostname and an IPv4-mapped IPv6 address. Each body must match the
  // tool agent's exactly.
  for (const std::string q : {"?ip=81.2.69.142", "?ip=1.128.0.0", "?ip=2001:218::1", "?ip=8.8.8.8", "",
                               "?ip=localhost", "?ip=89.160.20.112", "?ip=::ffff:216.160.83.56"}) {
    const std::string target = "/gatewarden/api/v1/geo/lookup" + q;
    HttpResponse r = library.Get(target);
    expectJSON200(r);
    EXPECT_EQ(r.body, tool.Get(target).body) << target;
  }
  // Matching the tool alone could hide both being wrong, so one body is also pinned to its exact
  // expected text.
  EXPECT_EQ(library.Get("/gatewarden/api/v1/geo/lookup?ip=81.2.69.142").body,
            lookupDoc("81.2.69.142", "GB", "United Kingdom", "London", "England", "51.514200", "-0.093100", "64512",
                      "Noorg", "local_mmdb"));
  // The audit views enrich their clients through the engine. The country filter is written in
  // lowercase, and both agents must still agree.
  for (const std::string target : {"/gatewarden/api/v1/waf/audit/summary", "/gatewarden/api/v1/waf/audit/page?limit=50",
                                   "/gatewarden/api/v1/waf/audit/page?country=se"}) {
    HttpResponse r = library.Get(target);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("\"SE\""), std::string::npos) << target;  // the Swedish client was looked up
    EXPECT_EQ(r.body, tool.Get(target).body) << target;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the library engine ran mmdblookup";
}

// -check-config stops after reading the configuration and exits 1 on an unknown engine, naming the
// value and both accepted words.
TEST(GeoAPI, AnUnknownEngineIsAConfigurationError) {
  TempDir dir;
  const std::string cfg = dir.Write("agent.yaml", "geoip:\n  engine: maxmind\n");
  gatewarden::testsupport::RunOutput r = gatewarden::testsupport::RunAgent({"-check-config", "-config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("geoip.engine: \"maxmind\" is neither \"mmdblookup\" nor \"library\""),
            std::string::npos)
      << r.out << r.err;
  // The engine name is matched without regard to case, and an empty string is accepted. ok.yaml is
  // overwritten for each value.
  for (const char* ok : {"library", "LIBRARY", "mmdblookup", "\"\""}) {
    const std::string good = dir.Write("ok.yaml", std::string("geoip:\n  engine: ") + ok + "\n");
    EXPECT_EQ(gatewarden::testsupport::RunAgent({"-check-config", "-config", good}).status, 0) << ok;
  }
}

}  // namespace
