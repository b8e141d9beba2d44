// Access events: the value conversions, the first-present rule, the event
// record as written, and the per-request GeoIP cache.
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/logs/overview.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/convert.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/path_env.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Parses numbers as doubles. A parse error fails the test without stopping it, and whatever value
// came back is still returned, so the case loops go on.
json::Value parse(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// GeoIP with no database: every lookup is the fallback answer, no tool runs.
config::GeoIPConfig noGeo() {
  // All three database paths name a missing file, so a lookup finds no database.
  config::GeoIPConfig c;
  c.CountryDB = c.CityDB = c.ASNDB = "/nonexistent/x.mmdb";
  return c;
}

TEST(Str, TextOfEveryKind) {
  struct Case {
    std::string json;  // the value of "v", or absent when empty
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {"\"text\"", "text"},
      {"200", "200"},
      {"0.005", "0.005"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"1500000", "1.5e+06"},
      {"1234567", "1.234567e+06"},
      {"1714557342.123", "1.714557342123e+09"},
      {"-0.5", "-0.5"},
      {"1e300", "1e+300"},
      {"1e400", "1e400"},  // beyond any double: kept as written
      {"true", "true"},
      {"false", "false"},
      {"[1,\"a\",null]", "[1,\"a\",null]"},
      {"{\"b\":1,\"a\":\"<x>\"}", "{\"a\":\"\\u003cx\\u003e\",\"b\":1}"},
  };
  for (const auto& c : cases) {
    // An empty case parses "{}", so find("v") meets no key: the absent case, which gives "" just
    // as null does.
    json::Value doc = parse(c.json.empty() ? "{}" : "{\"v\":" + c.json + "}");
    EXPECT_EQ(util::AnyToText(doc.find("v")), c.want) << c.json;
  }
}

// Only numbers and strictly numeric strings convert. A sign or a leading dot is accepted ("+2.5",
// ".5"). Blanks, suffixes, NaN, inf, a lone "-" and anything beyond a double ("1e999" as text,
// 1e400 as a number) give 0, as do booleans, arrays and objects.
TEST(F64, FloatOfEveryKind) {
  struct Case {
    std::string json;
    double want;
  };
  const std::vector<Case> cases = {
      {"", 0},           {"null", 0},          {"true", 0},         {"[1]", 0},         {"{\"a\":1}", 0},
      {"0.125", 0.125},  {"\"0.125\"", 0.125}, {"\"+2.5\"", 2.5},   {"\"-1e3\"", -1000}, {"\"-\"", 0},
      {"\"\"", 0},       {"\" 1\"", 0},        {"\"1s\"", 0},       {"\"NaN\"", 0},     {"\"inf\"", 0},
      {"\"1e999\"", 0},  {"\"+-1\"", 0},       {"1e400", 0},        {"\".5\"", 0.5},
  };
  for (const auto& c : cases) {
    json::Value doc = parse(c.json.empty() ? "{}" : "{\"v\":" + c.json + "}");
    EXPECT_EQ(util::AnyToFloat64(doc.find("v")), c.want) << c.json;
  }
}

// Each call builds a fresh cache and uses the database-less GeoIP config, so a valid address gets
// the fallback answer and no tool runs.
NginxAccessEvent event(const std::string& line) {
  geoip::GeoCache cache;
  return nginxEvent(util::Context::Background(), parse(line), cache, noGeo());
}

// Presence, not content, decides. An empty or null value under an earlier key of the list ends the
// search.
TEST(NginxEvent, FirstPresentKeyWinsEvenWhenEmpty) {
  // remote_addr is present but empty: client_ip is never consulted, realip is.
  NginxAccessEvent e = event(R"({"remote_addr":"","client_ip":"198.51.100.1","realip":"203.0.113.5"})");
  // With remote_addr empty, the address is taken from realip, so remoteAddr and realIP agree.
  EXPECT_EQ(e.remoteAddr, "203.0.113.5");
  EXPECT_EQ(e.realIP, "203.0.113.5");
  // Without realip the empty remote_addr stands. The empty address gets the invalid_or_empty_ip
  // answer with every other GeoIP field blank.
  e = event(R"({"remote_addr":"","client_ip":"198.51.100.1"})");
  EXPECT_EQ(e.remoteAddr, "");
  EXPECT_EQ(e.geo, (geoip::GeoLite{"", "", "", "", 0, "", "invalid_or_empty_ip"}));
  e = event(R"({"remoteAddr":null,"remote_addr":"198.51.100.9"})");  // remote_addr comes first in the list
  EXPECT_EQ(e.remoteAddr, "198.51.100.9");
  // "time" comes before "timestamp" among the timestamp keys (t2 wins over t3). clientIP and
  // request_method are accepted as spellings of the address and the method.
  e = event(R"({"time":"t2","timestamp":"t3","clientIP":"192.0.2.1","request_method":"PUT"})");
  EXPECT_EQ(e.timestamp, "t2");
  EXPECT_EQ(e.remoteAddr, "192.0.2.1");
  EXPECT_EQ(e.method, "PUT");
  // A null "ts" counts as present, so "time" is never read and the timestamp stays empty.
  e = event(R"({"ts":null,"time":"t2"})");
  EXPECT_EQ(e.timestamp, "");
}

// Status strings are parsed and fractional statuses truncated (404.9 -> 404). A request_time of
// "-" reads as 0.
TEST(NginxEvent, NumbersAndOmissions) {
  struct Case {
    std::string line;
    int64_t status;
    double requestTime;
  };
  const std::vector<Case> cases = {
      {R"({"status":"404"})", 404, 0},
      {R"({"status":404.9})", 404, 0},
      {R"({})", 0, 0},
      {R"({"request_time":"0.125"})", 0, 0.125},
      {R"({"request_time":0.125})", 0, 0.125},
      {R"({"request_time":"-"})", 0, 0},
  };
  for (const auto& c : cases) {
    NginxAccessEvent e = event(c.line);
    EXPECT_EQ(e.status, c.status) << c.line;
    EXPECT_EQ(e.requestTime, c.requestTime) << c.line;
  }
  // status 0 is still written; a request_time of 0 and empty texts are not.
  EXPECT_EQ(json::Encode(event(R"({"request_time":"-","remote_addr":"-"})")).value(),
            "{\n"
            "  \"remote_addr\": \"-\",\n"
            "  \"status\": 0,\n"
            "  \"geoip\": {\n"
            "    \"source\": \"invalid_or_empty_ip\"\n"
            "  },\n"
            "  \"raw\": {\n"
            "    \"remote_addr\": \"-\",\n"
            "    \"request_time\": \"-\"\n"
            "  }\n"
            "}\n");
}

// The written event follows a fixed field order, whatever the input's order. It renames time to ts
// and realip_remote_addr to realip, turns msec into text in AnyToText's shortest form and
// bytes_sent into a number. Keys it does not know, like x_custom, appear only under raw.
TEST(NginxEvent, EveryFieldInOrderAndRawKeepsTheRest) {
  const std::string line =
      R"({"time":"2024-05-01T10:15:42+00:00","msec":1714558542.123,"request_id":"abc","server_name":"edge",)"
      R"("host":"shop.example","remote_addr":"192.0.2.10","realip_remote_addr":"10.0.0.1","method":"GET",)"
      R"("scheme":"https","protocol":"HTTP/1.1","uri":"/p","request_uri":"/p?q=1","status":200,)"
      R"("request_length":512,"bytes_sent":"2048","body_bytes_sent":1800,"request_time":0.003,)"
      R"("upstream_addr":"127.0.0.1:8080","upstream_status":"200","upstream_response_time":"0.002",)"
      R"("upstream_cache_status":"HIT","user_agent":"curl/8.0","referer":"-","location_name":"root",)"
      R"("policy_name":"default","upstream_name":"app","site_name":"shop","route_name":"r1",)"
      R"("request_body_sampled":"0","x_custom":{"k":[1,2]}})";
  // With no databases the GeoIP block is the default fallback: ZZ, Unknown in every text field,
  // source fallback_no_database.
  EXPECT_EQ(json::Encode(event(line)).value(),
            "{\n"
            "  \"ts\": \"2024-05-01T10:15:42+00:00\",\n"
            "  \"msec\": \"1.714558542123e+09\",\n"
            "  \"request_id\": \"abc\",\n"
            "  \"server_name\": \"edge\",\n"
            "  \"host\": \"shop.example\",\n"
            "  \"remote_addr\": \"192.0.2.10\",\n"
            "  \"realip\": \"10.0.0.1\",\n"
            "  \"method\": \"GET\",\n"
            "  \"scheme\": \"https\",\n"
            "  \"protocol\": \"HTTP/1.1\",\n"
            "  \"uri\": \"/p\",\n"
            "  \"request_uri\": \"/p?q=1\",\n"
            "  \"status\": 200,\n"
            "  \"request_length\": 512,\n"
            "  \"bytes_sent\": 2048,\n"
            "  \"body_bytes_sent\": 1800,\n"
            "  \"request_time\": 0.003,\n"
            "  \"upstream_addr\": \"127.0.0.1:8080\",\n"
            "  \"upstream_status\": \"200\",\n"
            "  \"upstream_response_time\": \"0.002\",\n"
            "  \"upstream_cache_status\": \"HIT\",\n"
            "  \"user_agent\": \"curl/8.0\",\n"
            "  \"referer\": \"-\",\n"
            "  \"location_name\": \"root\",\n"
            "  \"policy_name\": \"default\",\n"
            "  \"upstream_name\": \"app\",\n"
            "  \"site_name\": \"shop\",\n"
            "  \"route_name\": \"r1\",\n"
            "  \"request_body_sampled\": \"0\",\n"
            "  \"geoip\": {\n"
            "    \"country_code\": \"ZZ\",\n"
            "    \"country_name\": \"Unknown\",\n"
            "    \"city\": \"Unknown\",\n"
            "    \"region\": \"Unknown\",\n"
            "    \"organization\": \"Unknown\",\n"
            "    \"source\": \"fallback_no_database\"\n"
            "  },\n"
            "  \"raw\": {\n"
            "    \"body_bytes_sent\": 1800,\n"
            "    \"bytes_sent\": \"2048\",\n"
            "    \"host\": \"shop.example\",\n"
            "    \"location_name\": \"root\",\n"
            "    \"method\": \"GET\",\n"
            "    \"msec\": 1714558542.123,\n"
            "    \"policy_name\": \"default\",\n"
            "    \"protocol\": \"HTTP/1.1\",\n"
            "    \"realip_remote_addr\": \"10.0.0.1\",\n"
            "    \"referer\": \"-\",\n"
            "    \"remote_addr\": \"192.0.2.10\",\n"
            "    \"request_body_sampled\": \"0\",\n"
            "    \"request_id\": \"abc\",\n"
            "    \"request_length\": 512,\n"
            "    \"request_time\": 0.003,\n"
            "    \"request_uri\": \"/p?q=1\",\n"
            "    \"route_name\": \"r1\",\n"
            "    \"scheme\": \"https\",\n"
            "    \"server_name\": \"edge\",\n"
            "    \"site_name\": \"shop\",\n"
            "    \"status\": 200,\n"
            "    \"time\": \"2024-05-01T10:15:42+00:00\",\n"
            "    \"upstream_addr\": \"127.0.0.1:8080\",\n"
            "    \"upstream_cache_status\": \"HIT\",\n"
            "    \"upstream_name\": \"app\",\n"
            "    \"upstream_response_time\": \"0.002\",\n"
            "    \"upstream_status\": \"200\",\n"
            "    \"uri\": \"/p\",\n"
            "    \"user_agent\": \"curl/8.0\",\n"
            "    \"x_custom\": {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// A fake mmdblookup logging each run's arguments, answering "XY" for the
// country code, 64500 for the ASN and "Org" for everything else; three
// database files it never reads.
struct FakeGeo {
  // The temporary directory holds the fake tool, its call log and the database files for as long
  // as the fixture lives.
  TempDir dir;
  std::string log;
  config::GeoIPConfig cfg;
  FakeGeo() {
    log = dir.path() + "/calls.log";
    // The script appends its whole argument list to the log, one line per run. It picks its answer
    // by matching that list against the field being asked for.
    dir.Write("bin/mmdblookup",
              "#!/bin/sh\necho \"$*\" >> '" + log + "'\n"
              "case \"$*\" in\n"
              "  *iso_code*) echo '  \"XY\" <utf8_string>' ;;\n"
              "  *autonomous_system_number*) echo '  64500 <uint32>' ;;\n"
              "  *) echo '  \"Org\" <utf8_string>' ;;\n"
              "esac\n",
              0755);
    cfg = noGeo();
    // The database files only need to exist. Their content "x" is never read, because the fake
    // answers from its arguments alone.
    cfg.CountryDB = dir.Write("db/Country.mmdb", "x");
    cfg.CityDB = dir.Write("db/City.mmdb", "x");
    cfg.ASNDB = dir.Write("db/ASN.mmdb", "x");
  }
  std::string bin() const { return dir.path() + "/bin"; }
  // Runs made so far for address ip.
  int runs(const std::string& ip) const {
    std::string calls = ReadFile(log);
    int n = 0;
    for (std::size_t p = 0; (p = calls.find("--ip " + ip + " ", p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

TEST(Lookup, InvalidAddressesAreNeitherLookedUpNorCached) {
  FakeGeo geo;
  // The guard is kept for the whole test so that lookups find the fake mmdblookup in geo.bin().
  const auto path = testsupport::ScopedPath::Prefix(geo.bin());
  geoip::GeoCache cache;
  // Each of these is rejected: blank text, "-", an address with a port or in brackets, an IPv6
  // zone, a host name and a leading-zero octet; blanks and "-" still fail after trimming.
  for (const char* addr : {"", "  ", "-", " - ", "203.0.113.7:443", "[2001:db8::1]", "fe80::1%eth0", "host.example",
                           "010.0.0.1"}) {
    EXPECT_EQ(geoip::lookup(util::Context::Background(), addr, cache, geo.cfg),
              (geoip::GeoLite{"", "", "", "", 0, "", "invalid_or_empty_ip"}))
        << addr;
  }
  // An empty cache and an empty call log show that no rejected address was stored or handed to the
  // tool.
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(ReadFile(geo.log), "");
}

TEST(Lookup, OneLookupPerAddressAndRequest) {
  FakeGeo geo;
  const auto path = testsupport::ScopedPath::Prefix(geo.bin());
  geoip::GeoCache cache;
  // The fake's answers as a lookup reports them: XY as the country code, 64500 as the ASN, "Org"
  // in the other text fields, and source local_mmdb.
  const geoip::GeoLite want{"XY", "Org", "Org", "Org", 64500, "Org", "local_mmdb"};
  for (int i = 0; i < 10; ++i) {
    // The padded address is trimmed before the lookup, so the cache key is the bare text.
    NginxAccessEvent e =
        nginxEvent(util::Context::Background(), parse(R"({"remote_addr":" 198.51.100.4 "})"), cache, geo.cfg);
    EXPECT_EQ(e.geo, want);
  }
  // Ten runs is the cost of a single lookup across the three databases, so the other nine events
  // were served from the cache.
  EXPECT_EQ(geo.runs("198.51.100.4"), 10);  // one lookup: ten tool runs over three databases
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.count("198.51.100.4"));
}

// The spellings of one IPv6 address are one cache entry under its canonical
// text, looked up once, whether ahead (on the pool) or one by one.
TEST(Lookup, SpellingsOfOneAddressAreOneLookup) {
  FakeGeo geo;
  const auto path = testsupport::ScopedPath::Prefix(geo.bin());
  geoip::GeoCache cache;
  // Two spellings of one IPv6 address are prefetched alongside an IPv4 address. Three more
  // spellings, padded or in upper case, must then all hit that same entry.
  geoip::prefetchGeo(util::Context::Background(), {"2A02:EC0::1", "192.0.2.1", "2a02:0ec0:0000::1"}, cache, geo.cfg);
  for (const char* a : {"2a02:ec0:0:0:0:0:0:1", " 2A02:EC0::0001 ", "2a02:ec0::1"})
    EXPECT_EQ(geoip::lookup(util::Context::Background(), a, cache, geo.cfg).CountryCode, "XY") << a;
  // The tool always receives the canonical text, so counting runs for "2a02:ec0::1" covers every
  // spelling. Ten runs means a single lookup.
  EXPECT_EQ(geo.runs("2a02:ec0::1"), 10);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.count("2a02:ec0::1"));
}

// With no database, the configured fallback country and ASN are returned, the other texts read
// "Unknown", and even this answer is cached.
TEST(Lookup, FallbackAnswersAreCachedAndCounted) {
  geoip::GeoCache cache;
  config::GeoIPConfig cfg = noGeo();
  cfg.Fallback.CountryCode = "XX";
  cfg.Fallback.ASN = 65000;
  geoip::GeoLite g = geoip::lookup(util::Context::Background(), "192.0.2.1", cache, cfg);
  EXPECT_EQ(g, (geoip::GeoLite{"XX", "Unknown", "Unknown", "Unknown", 65000, "Unknown", "fallback_no_database"}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PrefetchGeo, GivesTheAnswersOfSequentialLookups) {
  // The real tool against MaxMind's test databases: the same answers,
  // address by address, whether looked up ahead on the pool or one by one.
  const std::string data = std::string(GW_GEOIP_TESTDATA);
  config::GeoIPConfig cfg = noGeo();
  cfg.CountryDB = data + "/GeoLite2-Country-Test.mmdb";
  cfg.CityDB = data + "/GeoLite2-City-Test.mmdb";
  cfg.ASNDB = data + "/GeoLite2-ASN-Test.mmdb";
  const std::vector<std::string> addrs = {"89.160.20.112", "216.160.83.56", "2001:480::1", "89.160.20.112",
                                          "-",             "1.128.0.0",     " 81.2.69.142 "};
  geoip::GeoCache pooled;
  geoip::prefetchGeo(util::Context::Background(), addrs, pooled, cfg);
  // Seven entries make five cache entries: the repeated address collapses, "-" is never looked up,
  // and the padded address is stored trimmed.
  EXPECT_EQ(pooled.size(), 5u);
  geoip::GeoCache sequential;
  for (const auto& a : addrs) {
    geoip::GeoLite want = geoip::lookup(util::Context::Background(), a, sequential, cfg);
    // Every address, the invalid and padded ones included, must get the same answer from the
    // prefetched cache as from a sequential lookup with its own cache.
    EXPECT_EQ(geoip::lookup(util::Context::Background(), a, pooled, cfg), want) << a;
  }
  EXPECT_EQ(pooled.at("89.160.20.112").CountryCode, "SE");
  EXPECT_EQ(pooled.at("89.160.20.112").ASN, 29518);
  EXPECT_EQ(pooled.at("216.160.83.56").CountryCode, "US");
}

// The overview reads both windows for one request: a client found in the
// access log and in the audit log is looked up once.
TEST(Overview, OneLookupPerAddressAcrossBothWindows) {
  FakeGeo geo;
  const auto path = testsupport::ScopedPath::Prefix(geo.bin());
  TempDir logsDir;
  config::LogsConfig logs;
  logs.AccessLogAnalytics.Path = logsDir.Write(
      "access.jsonl", "{\"remote_addr\":\"198.51.100.4\",\"status\":200}\n{\"remote_addr\":\"198.51.100.5\",\"status\":404}\n");
  logs.WAFAuditLogAnalytics.Path = logsDir.Write(
      "audit.log", "{\"transaction\":{\"client_ip\":\"198.51.100.4\",\"response\":{\"http_code\":403}}}\n");
  logs::Overview o = readOverview(util::Context::Background(), logs, geo.cfg);
  EXPECT_EQ(o.nginx.eventsAnalyzed, 2);
  EXPECT_EQ(o.waf.eventsAnalyzed, 1);
  EXPECT_EQ(geo.runs("198.51.100.4"), 10);  // one lookup, not one per window
  EXPECT_EQ(geo.runs("198.51.100.5"), 10);
}

TEST(PrefetchGeo, CancelledRequestLooksNothingUp) {
  FakeGeo geo;
  const auto path = testsupport::ScopedPath::Prefix(geo.bin());
  // The context is cancelled before prefetching starts, so no address may reach the tool or the
  // cache.
  util::Context ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  geoip::GeoCache cache;
  geoip::prefetchGeo(ctx, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, cache, geo.cfg);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(ReadFile(geo.log), "");
}

TEST(Overview, DeadlineCutsTheLookupsAndSaysSo) {
  // Every tool run takes a while; the request's deadline passes long before
  // the twenty addresses of each window are looked up.
  FakeGeo geo;
  // The slow wrapper sleeps 0.1 s per run, then hands over to the fake by absolute path, so only
  // the slow directory needs to be on the PATH. One lookup of ten runs thus takes at least a
  // second of tool time.
  geo.dir.Write("slow/mmdblookup", "#!/bin/sh\nsleep 0.1\nexec '" + geo.bin() + "/mmdblookup' \"$@\"\n", 0755);
  const auto path = testsupport::ScopedPath::Prefix(geo.dir.path() + "/slow");
  TempDir logsDir;
  std::string access, audit;
  for (int i = 1; i <= 20; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    access += "{\"remote_addr\":\"" + ip + "\",\"status\":200}\n";
    audit += "{\"transaction\":{\"client_ip\":\"" + ip + "\",\"response\":{\"http_code\":403}}}\n";
  }
  config::LogsConfig logs;
  logs.AccessLogAnalytics.Path = logsDir.Write("access.jsonl", access);
  logs.WAFAuditLogAnalytics.Path = logsDir.Write("audit.log", audit);
  logs::Overview o =
      readOverview(util::Context::Background().WithTimeout(std::chrono::milliseconds(700)), logs, geo.cfg);

  // All twenty events are still counted; only the lookups are cut short. Each window reports
  // exactly one error naming its source, and the access window's error names the exceeded
  // deadline.
  EXPECT_EQ(o.nginx.eventsAnalyzed, 20);
  ASSERT_EQ(o.nginx.file.errors.size(), 1u);
  EXPECT_EQ(o.nginx.file.errors[0].source, "logs.nginx");
  EXPECT_NE(o.nginx.file.errors[0].message.find("context deadline exceeded"), std::string::npos);
  ASSERT_EQ(o.waf.file.errors.size(), 1u);
  EXPECT_EQ(o.waf.file.errors[0].source, "logs.waf");
  // Addresses not looked up are not counted under a made-up country.
  int64_t counted = 0;
  // Each counted country must be the fake's XY. A total below twenty shows that the clients whose
  // lookups never finished were simply left out.
  for (const auto& [code, n] : o.nginx.countries) {
    EXPECT_EQ(code, "XY");
    counted += n;
  }
  EXPECT_LT(counted, 20);
}

}  // namespace
}  // namespace gatewarden::logs
