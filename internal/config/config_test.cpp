/*
 * Tests for the configuration reader. parse applies a text over a record, and Load chooses a file,
 * reads it and then applies environment overrides. A table of texts, each paired with the fields
 * it should change, is compared against the whole record, so a stray change anywhere fails. Other
 * tests pin the line-length limit and the wording of read and scan errors. They also check how
 * unknown keys are reported with their section paths, and that the example and shipped files name
 * only known keys. Tests that touch the environment run under EnvTest, which starts each one from
 * a cleared set of variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/config_test_support.hpp"

#include "tests/support/agent.hpp"

namespace gatewarden::config {
namespace {

using namespace std::chrono_literals;
using testing_support::EnvTest;
using testing_support::Parsed;
using testsupport::TempDir;

// Longest allowed line in bytes, line break counted; the tests build lines at kMax - 1 and kMax to
// sit on either side of it.
constexpr size_t kMax = 65536;

// Each Default() call yields its own record: changing a leaves b, and any later default,
// unchanged.
TEST(Default, IndependentCopiesWithExactDurations) {
  Config a = Default();
  Config b = Default();
  EXPECT_EQ(a, b);
  a.Server.Listen = "0.0.0.0:1";
  a.Logs.WAFAuditLogAnalytics.Path = "/elsewhere";
  EXPECT_EQ(b.Server.Listen, "127.0.0.1:9443");
  EXPECT_EQ(Default(), b);
  // Duration counts nanoseconds (PrintTo labels it ns): 2,000,000,000 is a 2 s nginx timeout and
  // 60,000,000,000 a 60 s health window.
  EXPECT_EQ(b.Nginx.Timeout.count(), 2000000000);
  EXPECT_EQ(b.Health.Window.count(), 60000000000);
  // The two audit log paths are separate fields with equal defaults.
  EXPECT_EQ(a.WAF.AuditLogPath, "/var/log/modsecurity/audit.log");
}

// File text in, the whole record out: each case states the fields it changes,
// every other field must stay at its default.
struct ParseCase {
  // Used as the instance name, so a failure names the case.
  const char* name;
  std::string text;
  // Applies the expected changes to a default record; an empty body means the text must change
  // nothing.
  std::function<void(Config&)> want;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// The whole parsed record, not just the touched field, must equal Default() plus the case's
// changes.
TEST_P(ParseTable, Fields) {
  const ParseCase& tc = GetParam();
  Config want = Default();
  tc.want(want);
  EXPECT_EQ(Parsed(tc.text), want);
}

// Rules pinned below: a later line for the same key wins, and an empty value restores the default
// even after an earlier setting. A # starts a comment without a blank before it, unless it is
// inside quotes; an unclosed quote covers the rest of its line, and no further. Surrounding quote
// characters are stripped in any number. A header must start in column zero (a leading tab still
// counts) with the colon right after its name.
const ParseCase kParseCases[] = {
    {"KeyUnderSection", "server:\n  listen: 0.0.0.0:9443\n", [](Config& c) { c.Server.Listen = "0.0.0.0:9443"; }},
    {"KeyIndentationIgnored", "server:\nlisten: 0.0.0.0:9443", [](Config& c) { c.Server.Listen = "0.0.0.0:9443"; }},
    {"BasePathGetsSlash", "server:\n  basePath: edge/\n", [](Config& c) { c.Server.BasePath = "/edge"; }},
    {"BasePathRootIsEmpty", "server:\n  basePath: /\n", [](Config& c) { c.Server.BasePath = ""; }},
    {"BasePathSlashes", "server:\n  basePath: '///'\n", [](Config& c) { c.Server.BasePath = ""; }},
    {"BasePathEmptyIsDefault", "server:\n  basePath: \"\"\n", [](Config&) {}},
    {"UIPathBothSlashes", "ui:\n  path: console\n", [](Config& c) { c.UI.Path = "/console/"; }},
    {"UIPathTrailingOnly", "ui:\n  path: /x\n", [](Config& c) { c.UI.Path = "/x/"; }},
    {"UIPathEmptyIsDefault", "ui:\n  path: other\n  path: \"\"\n", [](Config&) {}},
    {"FlagsAndReadOnly", "server:\n  readOnly: off\n  enableDebugRaw: \" ON \"\n",
     [](Config& c) {
       // Booleans are trimmed and case-insensitive: off gives false, and a quoted " ON " with
       // blanks gives true.
       c.Server.ReadOnly = false;
       c.Server.EnableDebugRaw = true;
     }},
    {"AllowedHostsCommaSeparated", "server:\n  allowedHosts: gw.example.com, 'Edge.Example.org' ,,\"x\"  # proxy\n",
     [](Config& c) { c.Server.AllowedHosts = {"gw.example.com", "Edge.Example.org", "x"}; }},
    {"AllowedHostsEmpty", "server:\n  allowedHosts: a\n  allowedHosts: \"\"\n", [](Config&) {}},
    {"LoadLimits", "server:\n  maxChildProcesses: 3\n  requestTimeout: 2500ms\n  maxPendingAnswerBytes: 1048576\n",
     [](Config& c) {
       // Durations take a unit suffix, so 2500ms is 2.5 s; byte counts are plain integers.
       c.Server.MaxChildProcesses = 3;
       c.Server.RequestTimeout = std::chrono::milliseconds(2500);
       c.Server.MaxPendingAnswerBytes = 1048576;
     }},
    {"LoadLimitsOffAndNegative", "server:\n  requestTimeout: 0\n  maxChildProcesses: -2\n  maxPendingAnswerBytes: -1\n",
     [](Config& c) {
       // A bare 0 is a zero duration, and negative counts are stored as 0 rather than kept.
       c.Server.RequestTimeout = std::chrono::seconds(0);
       c.Server.MaxChildProcesses = 0;
       c.Server.MaxPendingAnswerBytes = 0;
     }},
    {"StaticDirEmptyIsDefault", "ui:\n  staticDir: /other\n  staticDir: \"\"\n", [](Config&) {}},
    {"StaticDirBlanksIsDefault", "ui:\n  staticDir:    ''   \n", [](Config&) {}},
    {"StaticDirKept", "ui:\n  staticDir: \"./ui/\"  \n", [](Config& c) { c.UI.StaticDir = "./ui/"; }},
    {"LaterLineWins", "ui:\n  title: one\n  title: two\n", [](Config& c) { c.UI.Title = "two"; }},
    // Comments and quotes.
    {"QuotesProtectHash", "ui:\n  title: 'Edge # one'\n", [](Config& c) { c.UI.Title = "Edge # one"; }},
    {"ApostropheKeepsComment", "ui:\n  title: Bob's edge # note\n",
     [](Config& c) { c.UI.Title = "Bob's edge # note"; }},
    {"HashNeedsNoBlank", "ui:\n  title: a#b\n", [](Config& c) { c.UI.Title = "a"; }},
    {"OtherQuoteInsideIsPlain", "ui:\n  title: 'say \"hi\" # there' # note\n",
     [](Config& c) { c.UI.Title = "say \"hi\" # there"; }},
    // (A string, not a literal, is assigned: g++ 12 warns of an overlapping
    // copy, wrongly, for the literal here.)
    {"QuoteInKeyCoversLine", "ui:\n  'odd: 1\n  title: x # y\n", [](Config& c) { c.UI.Title = std::string("x"); }},
    {"CommentedOutLine", "ui:\n  # title: nope\n#title: nope\n", [](Config&) {}},
    {"QuotesStrippedAnyNumber", "ui:\n  title: \"'\"quoted'\"\n", [](Config& c) { c.UI.Title = "quoted"; }},
    {"OnlyQuotesStripped", "ui:\n  title: \"quoted' \"\n", [](Config& c) { c.UI.Title = "quoted' "; }},
    // Headers.
    {"TabHeaderIsTopLevel", "\tserver:\n  listen: a:1\n", [](Config& c) { c.Server.Listen = "a:1"; }},
    {"BlankBeforeColonMatchesNothing", "server :\n  listen: a:1\n", [](Config&) {}},
    {"IndentedHeaderIsSubSection", "  server:\n  listen: a:1\n", [](Config&) {}},
    {"OddIndentHeaderIgnored", "ui:\n   deep:\n    deeper:\n  enabled: false\n",
     [](Config& c) { c.UI.Enabled = false; }},
    {"ValueEndingInColonIsHeader", "server:\n  listen: 0.0.0.0:\n  readOnly: false\n",
     [](Config& c) { c.Server.ReadOnly = false; }},
    {"NamesAreCaseSensitive", "Server:\n  listen: a:1\nserver:\n  Listen: b:2\n", [](Config&) {}},
    {"ByteOrderMarkMatchesNothing", "\xEF\xBB\xBFserver:\n  listen: a:1\n", [](Config&) {}},
    {"ByteOrderMarkBeforeSchema", "\xEF\xBB\xBFschema: x\n", [](Config&) {}},
    {"CRLFLines", "server:\r\n  listen: a:1\r\n  readOnly: no\r\n",
     [](Config& c) {
       // The CR before each LF is dropped, so values end without it; no reads as false.
       c.Server.Listen = "a:1";
       c.Server.ReadOnly = false;
     }},
    {"UnknownAndListItemsSkipped", "server:\n  - listen: x\n  bogus: 1\n  just words\nfoo:\n  listen: y\n",
     [](Config&) {}},
    // Schema.
    {"SchemaAtTopLevel", "schema: \"my.schema\"\n", [](Config& c) { c.Schema = "my.schema"; }},
    {"SchemaAtIndentZeroInsideSection", "logs:\n  accessLogAnalytics:\nschema: top\n",
     [](Config& c) { c.Schema = "top"; }},
    {"IndentedSchemaIsNotTopLevel", "server:\n  schema: nope\n", [](Config&) {}},
    // Sub-sections.
    {"WAFAuditAnalyticsHidesPlainKeys", "waf:\n  enabled: off\n  auditAnalytics:\n    tier: pro\n    enabled: 0\n  modulePath: /x.so\n",
     [](Config& c) {
       // WAF.Enabled is text and stays "off". Inside auditAnalytics, enabled 0 sets the
       // sub-section's flag, and modulePath after it at indent two is not applied because the
       // sub-section stays in force. Under the unrecognised extra sub-section, modulePath still
       // reaches the WAF field.
       c.WAF.Enabled = "off";
       c.WAF.AuditAnalytics.Tier = "pro";
       c.WAF.AuditAnalytics.Enabled = false;
     }},
    {"WAFOtherSubSectionKeepsPlainKeys", "waf:\n  extra:\n    modulePath: /x.so\n    tier: pro\n",
     [](Config& c) { c.WAF.ModulePath = "/x.so"; }},
    {"GeoFallback", "geoip:\n  strict: yes\n  dbDir: /g\n  fallback:\n    countryCode: XX\n    latitude: 1.5\n    asn: 64500\n    strict: no\n",
     [](Config& c) {
       // strict: no under fallback does not reach GeoIP.Strict, which keeps yes; latitude stays
       // the text "1.5" while asn is an integer.
       c.GeoIP.Strict = true;
       c.GeoIP.DBDir = "/g";
       c.GeoIP.Fallback.CountryCode = "XX";
       c.GeoIP.Fallback.Latitude = "1.5";
       c.GeoIP.Fallback.ASN = 64500;
     }},
    {"GeoEngineInLowerCase", "geoip:\n  engine: \"Library\"\n  fallback:\n    engine: other\n",
     [](Config& c) { c.GeoIP.Engine = "library"; }},
    {"LogsSources",
     "logs:\n  enabled: false\n  accessLogAnalytics:\n    recentLimit: many\n    slowRequestSeconds: 2.5\n"
     "  wafAuditLogAnalytics:\n    path: /a.log\n    maxReadBytes: 1024\n  nginxErrorLog:\n    schema: s\n"
     "    enabled: no\n  other:\n    recentLimit: 7\n",
     [](Config& c) {
       // A non-numeric recentLimit reads as 0, and recentLimit under the unknown other sub-section
       // is dropped. schema under nginxErrorLog sets that source's field, not the top-level
       // Schema. logs: enabled changes no field.
       c.Logs.AccessLogAnalytics.RecentLimit = 0;
       c.Logs.AccessLogAnalytics.SlowRequestSeconds = 2.5;
       c.Logs.WAFAuditLogAnalytics.Path = "/a.log";
       c.Logs.WAFAuditLogAnalytics.MaxReadBytes = 1024;
       c.Logs.NginxErrorLog.Schema = "s";
       c.Logs.NginxErrorLog.Enabled = false;
     }},
    {"AccessFormatKeptAsWritten",
     "logs:\n  accessLogAnalytics:\n    format: '$remote_addr \"$request\" # x' # comment\n"
     "  nginxErrorLog:\n    format:   combined  \n",
     [](Config& c) {
       // The access format keeps its quotes and the inner # x, losing only the trailing comment;
       // the error log format is only trimmed.
       c.Logs.AccessLogAnalytics.Format = "'$remote_addr \"$request\" # x'";
       c.Logs.NginxErrorLog.Format = "combined";
     }},
    {"AuditLogFormat", "logs:\n  wafAuditLogAnalytics:\n    format: \"native\"\n",
     [](Config& c) { c.Logs.WAFAuditLogAnalytics.Format = "native"; }},
    {"WAFLogPathsIndependent", "logs:\n  wafAuditLogAnalytics:\n    path: /only/logs\n",
     [](Config& c) { c.Logs.WAFAuditLogAnalytics.Path = "/only/logs"; }},
    {"AuditSecretsShown", "logs:\n  wafAuditLogAnalytics:\n    redactSecrets: \"off\"  # who may read\n",
     [](Config& c) { c.Logs.WAFAuditLogAnalytics.RedactSecrets = false; }},
    {"AuditSecretNames",
     "logs:\n  wafAuditLogAnalytics:\n    redactHeaders: X-Session, 'X-Tenant-Key'\n    redactParams: sid,,code\n",
     [](Config& c) {
       // Lists split on commas and drop empty items and surrounding quotes.
       c.Logs.WAFAuditLogAnalytics.RedactHeaders = {"X-Session", "X-Tenant-Key"};
       c.Logs.WAFAuditLogAnalytics.RedactParams = {"sid", "code"};
     }},
    {"HealthKinds",
     "health:\n  mode: LifeTime\n  window: 5m\n  minRequestsForRatio: 50\n  high5xxRatioWarning: 0.1\n"
     "  high5xxRatioCritical: inf\n  cacheHitRatioWarning: x\n  upstreamFailsWarning: -3\n  cumulativeAlerts: false\n",
     [](Config& c) {
       // Mode is lower-cased, 5m is five minutes, inf parses to infinity and a non-number gives 0.
       // The -3 is kept here, unlike the negative server counts.
       c.Health.Mode = "lifetime";
       c.Health.Window = 5min;
       c.Health.MinRequestsForRatio = 50;
       c.Health.High5xxRatioWarning = 0.1;
       c.Health.High5xxRatioCritical = std::numeric_limits<double>::infinity();
       c.Health.CacheHitRatioWarning = 0;
       c.Health.UpstreamFailsWarning = -3;
       c.Health.CumulativeAlerts = false;
     }},
    {"OtherSections",
     "runtime:\n  mode: systemd\n  serviceManager: systemd\n  foreground: false\nprometheus:\n  enabled: false\n"
     "product:\n  name: P\n  stream: S\nnginx:\n  enabled: false\n  statusUrl: http://h:1/s?a=b\n",
     [](Config& c) {
       // The status URL keeps its query part whole.
       c.Runtime.Mode = "systemd";
       c.Runtime.ServiceManager = "systemd";
       c.Runtime.Foreground = false;
       c.Prometheus.Enabled = false;
       c.Product.Name = "P";
       c.Product.Stream = "S";
       c.Nginx.Enabled = false;
       c.Nginx.StatusURL = "http://h:1/s?a=b";
     }},
};

// Names each instance after its case, e.g. Reader/ParseTable.Fields/KeyUnderSection.
INSTANTIATE_TEST_SUITE_P(Reader, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A line, its line break included, may take 65,536 bytes.
TEST(LongLines, LimitAndEarlierLinesKept) {
  const std::string head = "ui:\n  enabled: false\n";
  // 9 is the length of "  title: ", so the line is exactly len bytes before any break.
  auto titleLine = [](size_t len) {  // "  title: xxx..." of exactly len bytes
    return "  title: " + std::string(len - 9, 'x');
  };
  // With LF, 65535 content bytes fit (65536 in all) and 65536 do not. CR LF adds two bytes, so
  // 65535 + 2 = 65537 fails. A last line with no break must also stay at 65535 bytes.
  const struct {
    const char* name;
    std::string tail;
    bool ok;
  } cases[] = {
      {"65535+LF", titleLine(kMax - 1) + "\n  title: after\n", true},
      {"65536+LF", titleLine(kMax) + "\n  title: after\n", false},
      {"65535 with CR LF", titleLine(kMax - 1) + "\r\n", false},
      {"last 65535 without LF", titleLine(kMax - 1), true},
      {"last 65536 without LF", titleLine(kMax), false},
  };
  for (const auto& tc : cases) {
    Config c = Default();
    util::Error err = parse(c, head + tc.tail);
    EXPECT_FALSE(c.UI.Enabled) << tc.name;  // lines before the long one are applied
    if (tc.ok) {
      EXPECT_EQ(err, std::nullopt) << tc.name;
      // The title left its default, so the line after the long one, or the long line itself when
      // it comes last, was applied.
      EXPECT_NE(c.UI.Title, "Quorix GateWarden") << tc.name;
    } else {
      // The long line is the third; the message names it and the limit.
      EXPECT_EQ(err,
                "scan config: line 3 is longer than 65536 bytes (the limit for one line, its line break included)")
          << tc.name;
      // Parsing stops at the long line: neither it nor the title after it is applied.
      EXPECT_EQ(c.UI.Title, "Quorix GateWarden") << tc.name;  // nothing after it
    }
  }
}

// An explicit path beats GATEWARDEN_AGENT_CONFIG, which is used only when the path is empty, and
// environment overrides replace what the file set.
TEST_F(EnvTest, LoadChoosesFileAndAppliesEnvironment) {
  TempDir dir;
  const std::string given = dir.Write("given.yaml", "server:\n  listen: given:1\n  readOnly: false\n");
  const std::string fromEnv = dir.Write("env.yaml", "server:\n  listen: env:1\n");

  LoadResult r = Load(given);
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.config.Server.Listen, "given:1");
  EXPECT_FALSE(r.config.Server.ReadOnly);

  Set("GATEWARDEN_AGENT_CONFIG", fromEnv);
  EXPECT_EQ(Load(given).config.Server.Listen, "given:1");  // the given path wins
  r = Load("");
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.config.Server.Listen, "env:1");

  Set("GATEWARDEN_AGENT_UI_ENABLED", "off");
  Set("GATEWARDEN_AGENT_LISTEN", "over:2");
  r = Load("");
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.config.Server.Listen, "over:2");
  EXPECT_FALSE(r.config.UI.Enabled);
}

// A missing file, even under a missing directory, is no error: the result is the defaults with the
// environment applied, whether the path is given or taken from the variable.
TEST_F(EnvTest, LoadMissingFileIsDefaultsPlusEnvironment) {
  TempDir dir;
  Set("GATEWARDEN_AGENT_LISTEN", "env:9");
  for (const std::string& p : {dir.path() + "/nope.yaml", dir.path() + "/no/such/dir/agent.yaml"}) {
    LoadResult r = Load(p);
    EXPECT_EQ(r.err, std::nullopt) << p;
    Config want = Default();
    want.Server.Listen = "env:9";
    EXPECT_EQ(r.config, want) << p;
  }
  Set("GATEWARDEN_AGENT_CONFIG", dir.path() + "/missing.yaml");
  EXPECT_EQ(Load("").err, std::nullopt);
}

// With no path and no variable, Load falls back to /etc/gatewarden/agent.yaml; the test skips
// where that file exists, since its contents would change the result.
TEST_F(EnvTest, LoadDefaultPath) {
  struct stat st {};
  if (::stat("/etc/gatewarden/agent.yaml", &st) == 0) GTEST_SKIP() << "/etc/gatewarden/agent.yaml exists here";
  LoadResult r = Load("");
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.config, Default());
}

// A directory fails at read and a path through a plain file fails at open; each message names the
// path.
TEST_F(EnvTest, LoadReadFailures) {
  TempDir dir;
  const std::string file = dir.Write("plain", "x: y\n");
  Set("GATEWARDEN_AGENT_LISTEN", "env:9");
  const std::pair<std::string, std::string> cases[] = {
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {file + "/x", "open " + file + "/x: not a directory"},
  };
  for (const auto& [path, want] : cases) {
    LoadResult r = Load(path);
    EXPECT_EQ(r.err, want);
  }
  // Through the environment variable the error names the chosen path too.
  Set("GATEWARDEN_AGENT_CONFIG", dir.path());
  EXPECT_EQ(Load("").err, "read " + dir.path() + ": is a directory");
}

// Through Load the limit holds across the reader's chunks, and lines after a long line within the
// limit are still applied.
TEST_F(EnvTest, LoadStopsAtLongLine) {
  TempDir dir;
  // Many short lines first, so the long line straddles the reader's chunks.
  std::string text = "server:\n  listen: f:1\n";
  while (text.size() < 100000) text += "# filler comment line\n";
  // "  readOnly: no" padded with blanks to the given length, plus its line break.
  auto padded = [](size_t len) { return "  readOnly: no" + std::string(len - 14, ' ') + "\n"; };
  // 65535 bytes plus LF is exactly kMax; badLine is one byte more.
  const std::string okLine = padded(kMax - 1);
  const std::string badLine = padded(kMax);
  ASSERT_EQ(okLine.size(), kMax);

  const std::string ok = dir.Write("ok.yaml", text + okLine + "  enableDebugRaw: yes\n");
  LoadResult r = Load(ok);
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.config.Server.Listen, "f:1");
  EXPECT_FALSE(r.config.Server.ReadOnly);
  EXPECT_TRUE(r.config.Server.EnableDebugRaw);

  const std::string bad = dir.Write("bad.yaml", text + badLine + "  enableDebugRaw: yes\n");
  // The long line follows every filler line, so its number is the count of newlines in text plus
  // one.
  const size_t badLineNo = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // Unlike parse's message, Load's names the file before the line number.
  EXPECT_EQ(Load(bad).err, "scan config: " + bad + " line " + std::to_string(badLineNo) +
                               " is longer than 65536 bytes (the limit for one line, its line break included)");
}

// A record in which every field differs from its default.
Config Poisoned() {
  // The brace lists below follow member declaration order, so reordering or adding members shifts
  // which value lands where.
  Config c;
  auto flip = [](LogAnalyticsConfig& l) {
    // Inverts Enabled, sets the text fields to ? and the numbers to -1.
    l = {!l.Enabled, "?", "?", "?", -1, -1, -1};
  };
  c.Schema = "?";
  c.Server = {"?", "/?", false, true, {"?"}};
  c.Server.StateDir = "?";
  c.Runtime = {"?", "?", false};
  c.UI = {false, "/?/", "?", "?"};
  c.Nginx = {false, "?", "?", "?", Duration(1)};
  c.WAF = {"?", "?", "?", "?", "?", "?", "?", "?", {false, "?"}, Duration(1)};
  c.GeoIP = {"?", "?", "?", "?", "?", "?", true, {"?", "?", "?", "?", "?", "?", "?", -1}};
  c.Health = {"?", Duration(1), -1, -1, -1, -1, -1, -1, false};
  c.Prometheus.Enabled = false;
  c.Product = {"?", "?", "?", "?", "?"};
  flip(c.Logs.AccessLogAnalytics);
  c.Logs.AccessLogAnalytics.Format = "?";
  flip(c.Logs.WAFAuditLogAnalytics);
  // The redact settings are set apart from flip's list; RedactSecrets defaults to true.
  c.Logs.WAFAuditLogAnalytics.RedactSecrets = false;
  c.Logs.WAFAuditLogAnalytics.RedactHeaders = {"?"};
  c.Logs.WAFAuditLogAnalytics.RedactParams = {"?"};
  flip(c.Logs.NginxErrorLog);
  return c;
}

// The example names every key the reader knows, each at its default: read
// over a record where every field is wrong, it yields exactly the defaults.
TEST(Example, SetsEveryFieldToItsDefault) {
  // Binary mode keeps the bytes as stored, CR LF included.
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/agent.yaml.example", std::ios::binary);
  ASSERT_TRUE(in) << "agent.yaml.example missing";
  std::stringstream ss;
  ss << in.rdbuf();
  Config c = Poisoned();
  std::vector<UnknownKey> unknown;
  // Passing the vector makes parse collect the key lines that set nothing.
  ASSERT_EQ(parse(c, ss.str(), &unknown), std::nullopt);
  // Each field started wrong, so equality with the defaults proves the example sets every one.
  EXPECT_EQ(c, Default());
  // The message reads unknown[0] only on failure, when the vector is non-empty.
  EXPECT_TRUE(unknown.empty()) << "line " << unknown[0].line << ": " << unknown[0].key;
}

// The shipped configurations name only keys the reader knows.
TEST(Example, ShippedFilesHaveNoUnknownKeys) {
  // Parsed over defaults; only unknown keys matter here, each reported as its own failure.
  for (const char* file : {"agent.debian.yaml", "packaging/agent.yaml"}) {
    std::ifstream in(std::string(GW_SOURCE_DIR) + "/" + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::stringstream ss;
    ss << in.rdbuf();
    Config c = Default();
    std::vector<UnknownKey> unknown;
    ASSERT_EQ(parse(c, ss.str(), &unknown), std::nullopt) << file;
    for (const UnknownKey& u : unknown) ADD_FAILURE() << file << " line " << u.line << ": " << u.key;
  }
}

// The key lines that set nothing, with their lines and where they stand.
TEST(UnknownKeys, Table) {
  // Each UnknownKey is {line, key, section}. Lines count from 1, and the section is the dotted
  // path of the header and sub-section in force, empty before any header.
  const struct {
    const char* name;
    const char* text;
    std::vector<UnknownKey> want;
  } cases[] = {
      {"known keys everywhere", "schema: s\nserver:\n  listen: a:1\nwaf:\n  auditAnalytics:\n    tier: t\n", {}},
      {"misspelt key", "server:\n  listn: a:1\n  readOnly: no\n", {{2, "listn", "server"}}},
      {"misspelt section and sub-section",
       "sever:\n  listen: a:1\nlogs:\n  accesLogAnalytics:\n    path: /x\n  wafAuditLogAnalytics:\n    pth: /y\n",
       {{2, "listen", "sever"}, {5, "path", "logs.accesLogAnalytics"}, {7, "pth", "logs.wafAuditLogAnalytics"}}},
      {"a plain key after the sub-section that hides it",
       "waf:\n  auditAnalytics:\n    tier: pro\n  modulePath: /x.so\n", {{4, "modulePath", "waf.auditAnalytics"}}},
      {"keys before any section, case matters, comments and list items are no keys",
       "listen: a:1\n# bogus: 1\nui:\n  Title: x\n  - item\n  just words\n",
       {{1, "listen", ""}, {4, "Title", "ui"}}},
      {"line numbers count blank and CRLF lines", "\r\n\nprometheus:\r\n  extendd: yes\r\n",
       {{4, "extendd", "prometheus"}}},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    std::vector<UnknownKey> got;
    // Unknown keys are reported, never fatal: every text parses without error.
    ASSERT_EQ(parse(cfg, c.text, &got), std::nullopt) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Load reports the path it chose, whether a file was read, and the unknown keys.
TEST_F(EnvTest, LoadSaysWhichFileItRead) {
  TempDir dir;
  const std::string file = dir.Write("agent.yaml", "ui:\n  titel: x\n");
  LoadResult r = Load(file);
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.path, file);
  EXPECT_TRUE(r.fileRead);
  EXPECT_EQ(r.unknownKeys, (std::vector<UnknownKey>{{2, "titel", "ui"}}));
  // A file of nothing but unknown keys: the first 100 listed, the rest counted.
  std::string many;
  // 250 lines, k0 to k249, before any section, so all are unknown.
  for (int i = 0; i < 250; ++i) {
    many += 'k';
    many += std::to_string(i);
    many += ": v\n";
  }
  r = Load(dir.Write("many.yaml", many));
  ASSERT_EQ(r.unknownKeys.size(), 100u);
  EXPECT_EQ(r.unknownKeys.back(), (UnknownKey{100, "k99", ""}));
  EXPECT_EQ(r.unknownKeysNotListed, 150u);
  // A missing file still reports the chosen path, with fileRead false and no keys.
  Set("GATEWARDEN_AGENT_CONFIG", dir.path() + "/none.yaml");
  r = Load("");
  EXPECT_EQ(r.path, dir.path() + "/none.yaml");
  EXPECT_FALSE(r.fileRead);
  EXPECT_TRUE(r.unknownKeys.empty());
}

}  // namespace
}  // namespace gatewarden::config
