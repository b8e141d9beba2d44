/*
 * Tests the GeoIP collector in four areas: how values are picked from the tool's output, how
 * database files are probed and which flags follow, the JSON layout of the status and its summary,
 * and lookups. Lookups run both through the real mmdblookup against test databases and through a
 * shell script put first on PATH. FakeTool writes that script so it logs each run's arguments to
 * calls.log and then runs a given body, letting a test check which queries ran, in what order, and
 * what the collector makes of any output, exit status or hang. Most expectations start from
 * expectedFallback, the answer a lookup keeps when no query answers.
 */
#include "internal/collectors/geoip/geoip.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/geoip_config.hpp"
#include "tests/support/path_env.hpp"

namespace gatewarden::geoip {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedPath;
using testsupport::TempDir;

// The real-tool tests need these database paths and an mmdblookup on PATH, since they set no PATH
// of their own.
const std::string& kTestData = testsupport::kGeoipTestData;
const std::string& kCityDB = testsupport::kGeoipCityDB;
const std::string& kCountryDB = testsupport::kGeoipCountryDB;
const std::string& kASNDB = testsupport::kGeoipASNDB;

// The three database files stay unusable here, so a test sets only the ones it needs; the fallback
// values are those expectedFallback mirrors.
config::GeoIPConfig baseConfig() { return testsupport::GeoipFallbackConfig(); }

// The fallback answer of baseConfig() for address ip with the given source.
Lookup expectedFallback(const std::string& ip, const std::string& source) {
  // These must match baseConfig's fallback member for member; comparisons go through encode, so
  // every key is checked at once.
  Lookup l;
  l.ip = ip;
  l.country_code = "XX";
  l.country_name = "Nowhere";
  l.city = "Nocity";
  l.region = "Noregion";
  l.latitude = "1.5";
  l.longitude = "-2.5";
  l.asn = 64512;
  l.organization = "Noorg";
  l.source = source;
  return l;
}

// A failed encode shows as a marker string, so two failures do not compare equal as empty text.
std::string encode(const Lookup& l) { return json::Encode(l).value_or("<encode failed>"); }

// A fake mmdblookup that appends its arguments (one run per line) to
// calls.log next to it, then runs body.
struct FakeTool {
  TempDir dir;
  std::string log;
  explicit FakeTool(const std::string& body) {
    log = dir.path() + "/calls.log";
    // The log path is written into the script in single quotes; each run appends its arguments
    // joined by spaces as one line, and mode 0755 lets PATH lookup run it.
    dir.Write("bin/mmdblookup",
              "#!/bin/sh\necho \"$*\" >> '" + log + "'\n" + body + "\n", 0755);
  }
  std::string bin() const { return dir.path() + "/bin"; }
  std::string calls() const { return ReadFile(log); }
  // Three non-empty files that count as databases (content never read).
  config::GeoIPConfig allThree() const {
    config::GeoIPConfig c = baseConfig();
    // One byte is enough for db to count the file valid by size and extension.
    c.CountryDB = dir.Write("db/Country.mmdb", "x");
    c.CityDB = dir.Write("db/City.mmdb", "x");
    c.ASNDB = dir.Write("db/ASN.mmdb", "x");
    return c;
  }
};

TEST(GeoIPValuePicking, QuotedTextFirstThenFirstNumber) {
  struct Case {
    std::string output;
    std::string want;
  };
  // Each case pins one rule: a quoted text wins anywhere in the output, empty quotes are skipped,
  // and a number stops before an exponent.
  const std::vector<Case> cases = {
      {"\"London\" <utf8_string>", "London"},
      {"51.514200 <double>", "51.514200"},
      {"-0.093100 <double>", "-0.093100"},
      {"1221 <uint32>", "1221"},
      {"count 42 of 7 \"late quote\"", "late quote"},  // a quoted text wins wherever it is
      {"abc 42 def 7", "42"},
      {"value=+3.25e9", "+3.25"},
      {"\"\" then 12", "12"},  // empty quotes are not a quoted text
      {"no value here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickValue(c.output), c.want) << "output: " << c.output;
}

TEST(GeoIPCollect, DatabaseStatusAndDerivedFlags) {
  TempDir d;
  // One file per outcome: upper-case extension with data (valid), zero bytes (invalid) and the
  // wrong extension (invalid).
  const std::string upper = d.Write("GeoLite2-City.MMDB", "data");
  const std::string empty = d.Write("GeoLite2-Country.mmdb", "");
  const std::string wrongExt = d.Write("GeoLite2-ASN.dat", "data");

  struct Case {
    std::string name;
    std::string enabled;
    bool strict;
    std::string country, city, asn;
    bool wantEnabled, wantAvailable;
    size_t wantErrors;
  };
  // Strict with "false" and no files still errs, because strict tests available, not enabled;
  // "Disabled" and "maybe" show the case-insensitive check and that only two words turn GeoIP off.
  const std::vector<Case> cases = {
      {"no databases", "auto", false, "/nonexistent/a.mmdb", "/nonexistent/b.mmdb", "/nonexistent/c.mmdb", true,
       false, 0},
      {"no databases, strict", "auto", true, "/nonexistent/a.mmdb", "/nonexistent/b.mmdb", "/nonexistent/c.mmdb",
       true, false, 1},
      {"disabled, strict, no databases", "false", true, "/nonexistent/a.mmdb", "", "", false, false, 1},
      {"upper-case extension counts", "auto", true, empty, upper, wrongExt, true, true, 0},
      {"disabled in any case", "Disabled", false, empty, upper, wrongExt, false, true, 0},
      {"any other word enables", "maybe", false, empty, upper, wrongExt, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GeoIPConfig cfg = baseConfig();
    cfg.Enabled = c.enabled;
    cfg.Strict = c.strict;
    cfg.CountryDB = c.country;
    cfg.CityDB = c.city;
    cfg.ASNDB = c.asn;
    Status s = New(cfg).Collect();
    EXPECT_EQ(s.schema, "quorix.gatewarden.geoip.status.v1");
    EXPECT_EQ(s.provider, "maxmind");
    EXPECT_EQ(s.databaseDirectory, "/nonexistent/geoip");
    EXPECT_EQ(s.enabled, c.wantEnabled);
    EXPECT_EQ(s.available, c.wantAvailable);
    // active and source are derived, so they are checked against the expected inputs instead of
    // being listed per case.
    EXPECT_EQ(s.active, c.wantEnabled && c.wantAvailable);
    EXPECT_EQ(s.source, s.active ? "local_mmdb" : "fallback_no_database");
    ASSERT_EQ(s.databases.size(), 3u);
    EXPECT_EQ(s.databases.at("country").editionId, "GeoLite2-Country");
    EXPECT_EQ(s.databases.at("city").editionId, "GeoLite2-City");
    EXPECT_EQ(s.databases.at("asn").editionId, "GeoLite2-ASN");
    EXPECT_EQ(s.databases.at("country").path, c.country);
    EXPECT_EQ(encode(s.fallback), encode(expectedFallback("", "fallback_no_database")));
    ASSERT_EQ(s.errors.size(), c.wantErrors);
    if (c.wantErrors) {
      EXPECT_EQ(s.errors[0].source, "geoip");
      EXPECT_EQ(s.errors[0].message, "strict mode enabled but no valid GeoIP database is available");
    }
  }
}

TEST(GeoIPCollect, ZeroByteAndWrongExtensionAreInvalid) {
  TempDir d;
  DBStatus upper = db("GeoLite2-City", d.Write("x/City.MMDB", "abcd"));
  EXPECT_TRUE(upper.valid);
  EXPECT_EQ(upper.sizeBytes, 4);
  DBStatus empty = db("GeoLite2-City", d.Write("x/Empty.mmdb", ""));
  EXPECT_FALSE(empty.valid);
  EXPECT_EQ(empty.sizeBytes, 0);
  DBStatus wrong = db("GeoLite2-City", d.Write("x/City.mmdb.bak", "abcd"));
  EXPECT_FALSE(wrong.valid);
  EXPECT_EQ(wrong.sizeBytes, 4);
  DBStatus missing = db("GeoLite2-City", d.path() + "/missing.mmdb");
  EXPECT_FALSE(missing.valid);
  EXPECT_EQ(missing.sizeBytes, 0);
}

TEST(GeoIPJSON, KeysOrderAndOmissions) {
  TempDir d;
  config::GeoIPConfig cfg = baseConfig();
  cfg.CityDB = d.Write("City.mmdb", "12345");
  // An empty file here and a missing one below both give valid false with sizeBytes omitted, since
  // their size is 0.
  cfg.CountryDB = d.Write("Country.mmdb", "");
  cfg.ASNDB = "/nonexistent/ASN.mmdb";
  Status s = New(cfg).Collect();
  // Both documents list the databases alike.
  const std::string databases = R"(  "databases": {
    "asn": {
      "editionId": "GeoLite2-ASN",
      "path": "/nonexistent/ASN.mmdb",
      "valid": false
    },
    "city": {
      "editionId": "GeoLite2-City",
      "path": ")" + cfg.CityDB + R"(",
      "valid": true,
      "sizeBytes": 5
    },
    "country": {
      "editionId": "GeoLite2-Country",
      "path": ")" + cfg.CountryDB + R"(",
      "valid": false
    }
  },
)";
  const std::string want = R"({
  "schema": "quorix.gatewarden.geoip.status.v1",
  "enabled": true,
  "provider": "maxmind",
  "available": true,
  "active": true,
  "source": "local_mmdb",
  "databaseDirectory": "/nonexistent/geoip",
)" + databases + R"(  "fallback": {
    "schema": "quorix.gatewarden.geoip.lookup.v1",
    "country_code": "XX",
    "country_name": "Nowhere",
    "city": "Nocity",
    "region": "Noregion",
    "latitude": "1.5",
    "longitude": "-2.5",
    "asn": 64512,
    "organization": "Noorg",
    "source": "fallback_no_database"
  }
}
)";
  // Status keys follow jsonFields order; errors is left out while empty.
  EXPECT_EQ(json::Encode(s).value_or(""), want);

  const std::string wantSummary = R"({
  "active": true,
  "available": true,
)" + databases + R"(  "enabled": true,
  "provider": "maxmind",
  "schema": "quorix.gatewarden.geoip.summary.v1",
  "source": "local_mmdb"
}
)";
  // Summary is a std::map, so its keys come out sorted alphabetically, unlike the status document.
  EXPECT_EQ(json::Encode(s.Summary()).value_or(""), wantSummary);

  cfg.Strict = true;
  cfg.CityDB = "/nonexistent/City.mmdb";
  // With the only valid file gone and strict on, available is false and the errors list appears
  // last in the document.
  const std::string strictDoc = json::Encode(New(cfg).Collect()).value_or("");
  EXPECT_NE(strictDoc.find(R"(
  "errors": [
    {
      "source": "geoip",
      "message": "strict mode enabled but no valid GeoIP database is available"
    }
  ]
})"),
            std::string::npos)
      << strictDoc;
}

// The real tool against MaxMind's test databases.
TEST(GeoIPLookupRealTool, CityAndASNWithoutCountryDatabase) {
  config::GeoIPConfig cfg = baseConfig();
  cfg.CityDB = kCityDB;
  cfg.ASNDB = kASNDB;  // the country database stays missing
  Collector c = New(cfg);
  auto ctx = util::Context::Background();

  // With no country database set, the country members come from the city file alone.
  Lookup london = c.Lookup(ctx, "81.2.69.142");
  Lookup want = expectedFallback("81.2.69.142", "local_mmdb");
  want.country_code = "GB";
  want.country_name = "United Kingdom";
  want.city = "London";
  want.region = "England";
  want.latitude = "51.514200";
  want.longitude = "-0.093100";
  // No ASN entry for this address: the fallback ASN and organisation stay.
  EXPECT_EQ(encode(london), encode(want));

  // This address answers from the ASN file only, so just asn and organization change.
  Lookup telstra = c.Lookup(ctx, "1.128.0.0");
  EXPECT_EQ(telstra.asn, 1221);
  EXPECT_EQ(telstra.organization, "Telstra Pty Ltd");
  EXPECT_EQ(telstra.source, "local_mmdb");

  // No entry anywhere: every member keeps its fallback value.
  EXPECT_EQ(encode(c.Lookup(ctx, "8.8.8.8")), encode(expectedFallback("8.8.8.8", "local_mmdb")));
}

TEST(GeoIPLookupRealTool, CountryDatabaseOverridesCityCountry) {
  // The same file serves as "country" and "city" here, so both apply.
  config::GeoIPConfig cfg = baseConfig();
  cfg.CityDB = kCityDB;
  cfg.CountryDB = kCountryDB;
  // The country queries run on the city file and then on the country file, so the later answer
  // stands; asn keeps the fallback because no ASN file is set.
  Lookup l = New(cfg).Lookup(util::Context::Background(), "2.125.160.216");
  EXPECT_EQ(l.country_code, "GB");
  EXPECT_EQ(l.country_name, "United Kingdom");
  EXPECT_EQ(l.city, "Boxford");
  EXPECT_EQ(l.asn, 64512);
}

TEST(GeoIPLookup, RunsTenQueriesInOrderWithExactArguments) {
  // Every query prints the same quoted value, so each string member becomes "v" and the call log
  // alone shows order and arguments.
  FakeTool fake("echo '\"v\"'");
  auto path = ScopedPath::Prefix(fake.bin());
  config::GeoIPConfig cfg = fake.allThree();
  Lookup l = New(cfg).Lookup(util::Context::Background(), "2001:db8::7");
  const std::string city = "--file " + cfg.CityDB + " --ip 2001:db8::7 ";
  const std::string country = "--file " + cfg.CountryDB + " --ip 2001:db8::7 ";
  const std::string asn = "--file " + cfg.ASNDB + " --ip 2001:db8::7 ";
  // Expected order: six city-file queries, country code and name included, then two country-file
  // and two ASN-file queries.
  EXPECT_EQ(fake.calls(), city + "country iso_code\n" + city + "country names en\n" + city + "city names en\n" +
                              city + "subdivisions 0 names en\n" + city + "location latitude\n" + city +
                              "location longitude\n" + country + "country iso_code\n" + country +
                              "country names en\n" + asn + "autonomous_system_number\n" + asn +
                              "autonomous_system_organization\n");
  EXPECT_EQ(l.country_code, "v");
  EXPECT_EQ(l.latitude, "v");
  EXPECT_EQ(l.asn, 0);  // "v" does not begin with an integer
  EXPECT_EQ(l.organization, "v");
  EXPECT_EQ(l.source, "local_mmdb");
}

TEST(GeoIPLookup, NoToolRunForInvalidAddressOrWithoutDatabases) {
  FakeTool fake("echo '\"v\"'");
  auto path = ScopedPath::Prefix(fake.bin());
  auto ctx = util::Context::Background();

  Collector withDBs = New(fake.allThree());
  // Each is rejected before any run: empty, a host name, a leading space (the text is used as
  // given), a zoned IPv6 address and a leading-zero octet.
  for (const std::string ip : {"", "example.com", " 81.2.69.142", "fe80::1%lo", "010.1.1.1"}) {
    EXPECT_EQ(encode(withDBs.Lookup(ctx, ip)), encode(expectedFallback(ip, "invalid_ip"))) << ip;
  }

  config::GeoIPConfig disabled = fake.allThree();
  // Upper-case "DISABLED" also disables, giving the no-database answer even with three valid
  // files.
  disabled.Enabled = "DISABLED";
  EXPECT_EQ(encode(New(disabled).Lookup(ctx, "81.2.69.142")),
            encode(expectedFallback("81.2.69.142", "fallback_no_database")));

  config::GeoIPConfig none = baseConfig();
  none.Strict = true;  // strict mode changes nothing for lookups
  EXPECT_EQ(encode(New(none).Lookup(ctx, "81.2.69.142")),
            encode(expectedFallback("81.2.69.142", "fallback_no_database")));

  // None of the three collectors may have started the tool.
  EXPECT_EQ(fake.calls(), "");
}

TEST(GeoIPLookup, ToolOutputsThatYieldNothingOrOddValues) {
  struct Case {
    std::string name;
    std::string body;  // the fake tool's behaviour for every query
    std::string wantText;
    int64_t wantASN;
  };
  // Each body answers every query alike; the ASN column is leadingInt64 of the picked text, and
  // the fallback ASN survives only when nothing is picked.
  const std::vector<Case> cases = {
      {"neither quotes nor a number", "echo 'no data here'", "", 64512},
      {"digits inside other text", "echo 'found AS42x in block 7'", "42", 42},
      {"non-integer ASN", "echo '\"AS15169\"'", "AS15169", 0},
      {"decimal ASN keeps its integer part", "echo '12.75 <double>'", "12.75", 12},
      {"negative number", "echo 'at -3 and 4'", "-3", -3},
      {"ASN beyond 64 bits", "echo '99999999999999999999 <uint128>'", "99999999999999999999", 0},
      {"non-zero exit is a failed query", "echo '\"London\" 5'; exit 3", "", 64512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool fake(c.body);
    auto path = ScopedPath::Prefix(fake.bin());
    Lookup l = New(fake.allThree()).Lookup(util::Context::Background(), "81.2.69.142");
    Lookup want = expectedFallback("81.2.69.142", "local_mmdb");
    if (!c.wantText.empty()) {
      // With a picked text, every string member, latitude and longitude included, holds that same
      // text.
      want.country_code = want.country_name = want.city = want.region = c.wantText;
      want.latitude = want.longitude = want.organization = c.wantText;
    }
    want.asn = c.wantASN;
    EXPECT_EQ(encode(l), encode(want));
  }
}

TEST(GeoIPLookup, HangingQueryIsKilled) {
  // The tool records its pid, then hangs far beyond the per-query limit.
  FakeTool fake("echo $$ >> \"$(dirname \"$0\")/pids\"; exec sleep 300");
  auto path = ScopedPath::Prefix(fake.bin());
  config::GeoIPConfig cfg = baseConfig();
  cfg.ASNDB = fake.dir.Write("db/ASN.mmdb", "x");
  // Only the ASN file is valid, so just two queries run, each stopped by kQueryTimeout with no
  // answer.
  Lookup l = New(cfg).Lookup(util::Context::Background(), "1.128.0.0");
  EXPECT_EQ(encode(l), encode(expectedFallback("1.128.0.0", "local_mmdb")));

  const std::string pids = ReadFile(fake.bin() + "/pids");
  std::vector<int> seen;
  for (size_t pos = 0, nl; (nl = pids.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    seen.push_back(std::stoi(pids.substr(pos, nl - pos)));
  }
  ASSERT_EQ(seen.size(), 2u) << pids;  // both ASN queries ran, one after the other
  for (int pid : seen) {
    errno = 0;
    // Signal 0 only probes for the process; ESRCH means it was killed and also reaped, since a
    // zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1) << "query process " << pid << " still exists";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(GeoIPLookup, EndedContextRunsNothing) {
  FakeTool fake("echo '\"v\"'");
  auto path = ScopedPath::Prefix(fake.bin());
  auto ctx = util::Context::Background().WithCancel();
  // Cancelled before the lookup, so mmdb returns before building any command and every member
  // keeps the fallback.
  ctx.Cancel();
  Lookup l = New(fake.allThree()).Lookup(ctx, "81.2.69.142");
  // The source still names the local database even though no query ran.
  EXPECT_EQ(encode(l), encode(expectedFallback("81.2.69.142", "local_mmdb")));
  EXPECT_EQ(fake.calls(), "");
}

TEST(GeoIPLookup, MissingToolKeepsFallback) {
  TempDir empty;
  FakeTool files("");
  Lookup l;
  {
    // PATH holds only an empty directory, so mmdblookup is not found; the failed runs count as
    // unanswered queries and the scope restores PATH before the comparison.
    auto path = ScopedPath::Only(empty.path());
    l = New(files.allThree()).Lookup(util::Context::Background(), "81.2.69.142");
  }
  EXPECT_EQ(encode(l), encode(expectedFallback("81.2.69.142", "local_mmdb")));
}

}  // namespace
}  // namespace gatewarden::geoip
