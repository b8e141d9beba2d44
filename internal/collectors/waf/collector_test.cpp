/*
 * Tests the collector's parsing helpers directly, and tests Collect end to end against files
 * written into temporary directories. Each Collect test installs a FakeNginx built from a script
 * text, and Collect reads that script's output as the nginx -T dump; FakeNginx::Missing is used
 * when no nginx should be found. Only one script prints an http block, and an empty one, so the
 * status comes mostly from the files and the printed text. Several tests encode the status to JSON
 * and parse it back to check which keys the encoder writes and in what order.
 */
#include "internal/collectors/waf/collector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/collectors/waf/fake_nginx_test.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::TempDir;

// A WAF configuration whose every path points into dir (nothing installed).
config::WAFConfig configIn(const TempDir& dir) {
  // Every path is under the temporary directory, so nothing installed on the host can be found.
  config::WAFConfig c;
  c.ModulePath = dir.path() + "/modules/ngx_http_modsecurity_module.so";
  c.ConfigPath = dir.path() + "/modsecurity.conf";
  c.CRSRulesPath = dir.path() + "/crs/rules";
  c.CRSSetupPath = dir.path() + "/crs-setup.conf";
  c.CRSRulesInclude = dir.path() + "/rules.conf";
  c.CRSSetupExample = dir.path() + "/crs/crs-setup.conf.example";
  c.AuditLogPath = dir.path() + "/audit.log";
  return c;
}

// Encodes, then parses with literal numbers, so tests can check which keys are present and the
// exact number text. A failed encode fails the test and leaves an empty string to parse.
json::Value encodeBack(const Status& s) {
  auto text = json::Encode(s);
  EXPECT_TRUE(text.has_value());
  return json::Parse(text.value_or(""), json::NumberMode::Literal).value;
}

// A quoted value, a bare keyword and a longer keyword are not recognised. CRLF endings still parse
// because \r counts as whitespace, and Include lines are not followed.
TEST(ParseEngine, FirstRecognisedDirectiveWins) {
  struct Case {
    const char* text;
    const char* mode;
  } cases[] = {
      {"", "unknown"},
      {"SecRuleEngine On\n", "On"},
      {"secruleengine off", "Off"},
      {"  SECRULEENGINE\tDetectionOnly   # trailing words ignored\n", "DetectionOnly"},
      {"# SecRuleEngine On\nsecruleengine detectiononly\n", "DetectionOnly"},
      {"SecRuleEngine Maybe\nSecRuleEngine On\n", "On"},
      {"SecRuleEngine Maybe\n", "unknown"},
      {"SecRuleEngine \"On\"\n", "unknown"},
      {"SecRuleEngine\n", "unknown"},
      {"SecRuleEngineX On\n", "unknown"},
      {"SecRuleEngine DetectionOnly\r\nSecRuleEngine On\r\n", "DetectionOnly"},
      {"Include x.conf\nSecRuleEngine Off\nSecRuleEngine On", "Off"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEngine(c.text), c.mode) << c.text;
}

TEST(ParseEngineOverlay, LastFileNamingAModeWins) {
  TempDir d;
  const std::string pat = d.path() + "/*.before.conf";
  // An empty directory, with no matching file, gives unknown.
  EXPECT_EQ(parseEngineOverlay(pat), "unknown");

  d.Write("10-a.before.conf", "SecRuleEngine On\n");
  EXPECT_EQ(parseEngineOverlay(pat), "On");
  d.Write("20-b.before.conf", "SecRuleEngine DetectionOnly\n");
  // 20-b sorts after 10-a, so its mode replaces On.
  EXPECT_EQ(parseEngineOverlay(pat), "DetectionOnly");
  // A later file without a directive, an unreadable match (a directory) and
  // a file outside the pattern change nothing.
  d.Write("30-c.before.conf", "# nothing here\n");
  ::mkdir((d.path() + "/40-d.before.conf").c_str(), 0755);
  // The .after.conf file falls outside the *.before.conf pattern.
  d.Write("50-e.after.conf", "SecRuleEngine Off\n");
  EXPECT_EQ(parseEngineOverlay(pat), "DetectionOnly");
  // Name order, not creation order.
  d.Write("00-first.before.conf", "SecRuleEngine Off\n");
  // 00-first sorts before the others, so the later files override its Off.
  EXPECT_EQ(parseEngineOverlay(pat), "DetectionOnly");
}

TEST(CollectCRS, LayoutFlagsCountAndVersion) {
  TempDir d;
  config::WAFConfig c = normalize(configIn(d));

  // Rules directory missing.
  CRSStatus s = collectCRS(c);
  EXPECT_FALSE(s.rulesPathExists);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.rulesCount, 0);
  // With no rules directory the version stays empty; once the directory exists, an undetected
  // version reads "unknown".
  EXPECT_EQ(s.version, "");
  EXPECT_FALSE(s.configured);

  // Present but empty.
  ::mkdir((d.path() + "/crs").c_str(), 0755);
  ::mkdir(c.CRSRulesPath.c_str(), 0755);
  s = collectCRS(c);
  EXPECT_TRUE(s.rulesPathExists);
  // An existing but empty rules directory is not available; rule files are needed.
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.rulesCount, 0);
  EXPECT_EQ(s.version, "unknown");

  // Rule files (a directory named *.conf counts, other names do not) and the
  // setup file, but no include file.
  d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf", "ver:'OWASP_CRS/4.7.0'\n");
  d.Write("crs/rules/REQUEST-920-PROTOCOL-ENFORCEMENT.conf", "\n");
  d.Write("crs/rules/scanners-user-agents.data", "\n");
  ::mkdir((c.CRSRulesPath + "/local.conf").c_str(), 0755);
  d.Write("crs-setup.conf", "\n");
  s = collectCRS(c);
  EXPECT_TRUE(s.available);
  // The count is three: both .conf files plus the local.conf directory. The .data file is not
  // counted.
  EXPECT_EQ(s.rulesCount, 3);
  // The version is found in the ver tag of a rule file.
  EXPECT_EQ(s.version, "4.7.0");
  EXPECT_TRUE(s.setupExists);
  EXPECT_FALSE(s.rulesIncludeExists);
  // Configured also needs the include file, which does not exist yet.
  EXPECT_FALSE(s.configured);

  d.Write("rules.conf", "\n");
  s = collectCRS(c);
  // Writing rules.conf is the only change, and configured turns true.
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.rulesPath, c.CRSRulesPath);
  EXPECT_EQ(s.setup, c.CRSSetupPath);
  EXPECT_EQ(s.rulesInclude, c.CRSRulesInclude);
  EXPECT_EQ(s.setupExample, c.CRSSetupExample);
  EXPECT_FALSE(s.setupExampleExists);
}

TEST(Normalize, EmptyPathsTakeTheDistributionDefaults) {
  config::WAFConfig empty;
  // Cleared explicitly because a default-built WAFConfig already holds the defaults.
  empty.ModulePath = empty.ConfigPath = empty.CRSRulesPath = empty.CRSSetupPath = empty.CRSRulesInclude =
      empty.CRSSetupExample = empty.AuditLogPath = "";
  auto n = normalize(empty);
  EXPECT_EQ(n.ModulePath, "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so");
  EXPECT_EQ(n.ConfigPath, "/etc/gatewarden/waf/modsecurity.conf");
  EXPECT_EQ(n.CRSRulesPath, "/usr/share/owasp-crs/rules");
  EXPECT_EQ(n.CRSSetupPath, "/etc/modsecurity.d/owasp-crs/crs-setup.conf");
  EXPECT_EQ(n.CRSRulesInclude, "/etc/modsecurity.d/owasp-crs/rules.conf");
  EXPECT_EQ(n.CRSSetupExample, "/usr/share/owasp-crs/crs-setup.conf.example");
  EXPECT_EQ(n.AuditLogPath, "/var/log/modsecurity/audit.log");
  config::WAFConfig set = configIn(TempDir());
  // A path that is already set is kept as it is.
  EXPECT_EQ(normalize(set).ModulePath, set.ModulePath);
}

TEST(Collect, NothingInstalled) {
  TempDir d;
  // The dump holds an empty http block, so its rules are followed but switch ModSecurity on
  // nowhere.
  FakeNginx n("echo 'http { }'\n");
  Status s = New(configIn(d)).Collect(util::Context::Background());
  EXPECT_EQ(s.schema, "quorix.gatewarden.waf.status.v1");
  EXPECT_EQ(s.engine, "modsecurity");
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.mode, "Off");
  EXPECT_EQ(s.audit.format, "unknown");
  EXPECT_EQ(s.audit.tier, "community-preview");
  // Analytics is on by default; only the tier gets a fallback in Collect.
  EXPECT_TRUE(s.audit.analyticsEnabled);
  EXPECT_EQ(s.module.name, "ngx_http_modsecurity_module");
  EXPECT_FALSE(s.module.loaded);
  EXPECT_TRUE(s.errors.empty());

  json::Value doc = encodeBack(s);
  // An empty error list and an empty CRS version are left out of the JSON, while rulesCount is
  // still written as a number.
  EXPECT_EQ(doc.find("errors"), nullptr);
  EXPECT_EQ(doc.get("crs").find("version"), nullptr);
  EXPECT_TRUE(doc.get("crs").get("rulesCount").is_number());
}

TEST(Collect, EnginePresentAndEnabled) {
  TempDir d;
  auto c = configIn(d);
  d.Write("modules/ngx_http_modsecurity_module.so", "");
  d.Write("modsecurity.conf", "SecRuleEngine DetectionOnly\nSecAuditLogFormat Json\n");
  d.Write("audit.log", "");
  c.AuditAnalytics = {false, ""};
  // The dump prints only a load_module line naming the module, which marks it loaded. Without an
  // http block, the DetectionOnly read from the file stands.
  FakeNginx n("echo 'load_module modules/ngx_http_modsecurity_module.so;'\n");
  Status s = New(c).Collect(util::Context::Background());
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.mode, "DetectionOnly");
  EXPECT_TRUE(s.module.exists);
  EXPECT_TRUE(s.module.loaded);
  EXPECT_TRUE(s.config.exists);
  EXPECT_EQ(s.config.main, c.ConfigPath);
  EXPECT_EQ(s.audit.format, "JSON");
  EXPECT_TRUE(s.audit.exists);
  EXPECT_FALSE(s.audit.analyticsEnabled);
  EXPECT_EQ(s.audit.tier, "community-preview");
  EXPECT_TRUE(s.errors.empty());

  json::Value doc = encodeBack(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // Keys come out in sorted order. rules and errors are absent because no rules were followed and
  // no error arose.
  EXPECT_EQ(keys, (std::vector<std::string>{"audit", "available", "config", "crs", "enabled", "engine", "mode",
                                            "module", "schema"}));
}

// With no read format given, only JSON with a single space is recognised, in any letter case;
// Native is not reported.
TEST(Collect, AuditFormatNeedsExactlyOneSpace) {
  struct Case {
    const char* text;
    const char* format;
  } cases[] = {
      {"SecAuditLogFormat JSON\n", "JSON"},
      {"secauditlogformat json\n", "JSON"},
      {"SECAUDITLOGFORMAT jSoN\n", "JSON"},
      {"SecAuditLogFormat  JSON\n", "unknown"},
      {"SecAuditLogFormat\tJSON\n", "unknown"},
      {"SecAuditLogFormat Native\n", "unknown"},
  };
  // The script prints nothing, so the dump contributes neither mode nor module.
  FakeNginx n("true\n");
  for (const auto& c : cases) {
    TempDir d;
    d.Write("modsecurity.conf", c.text);
    EXPECT_EQ(New(configIn(d)).Collect(util::Context::Background()).audit.format, c.format) << c.text;
  }
}

// When the agent reads the native audit log (format native or auto), a
// configuration that writes it (Native, or no format: ModSecurity's default)
// reports "native"; with the default json setting nothing changes.
TEST(Collect, AuditFormatNativeWhenReadNatively) {
  // A configuration with only a Serial line names no format, so under native it reports
  // ModSecurity's default, native. JSON wins in both reading modes. A json or empty setting never
  // reports native, and two spaces before Native hide the value.
  struct Case {
    const char* text;
    const char* setting;
    const char* format;
  } cases[] = {
      {"SecAuditLogType Serial\n", "native", "native"},
      {"SecAuditLogFormat Native\n", "auto", "native"},
      {"SecAuditLogFormat JSON\n", "native", "JSON"},
      {"SecAuditLogFormat JSON\n", "auto", "JSON"},
      {"SecAuditLogType Serial\n", "", "unknown"},
      {"SecAuditLogType Serial\n", "json", "unknown"},
      {"SecAuditLogFormat Native\n", "json", "unknown"},
      {"SecAuditLogFormat  Native\n", "native", "unknown"},
  };
  FakeNginx n("true\n");
  for (const auto& c : cases) {
    TempDir d;
    d.Write("modsecurity.conf", c.text);
    EXPECT_EQ(New(configIn(d), c.setting).Collect(util::Context::Background()).audit.format, c.format)
        << c.text << c.setting;
  }
  // No configuration to read: nothing is known of the log.
  TempDir empty;
  // Without a main file auditLogFormat is not called, so the format falls back to unknown even
  // under native.
  EXPECT_EQ(New(configIn(empty), "native").Collect(util::Context::Background()).audit.format, "unknown");
}

// Varies the switch word, the engine line and the module presence. Every case has a main file or a
// module file, so available is always true.
TEST(Collect, EnabledRule) {
  struct Case {
    const char* name;
    const char* sw;
    const char* conf;  // nullptr: no main configuration
    bool module;
    bool loaded;
    bool enabled;
    const char* mode;
  } cases[] = {
      {"everything installed", "auto", "SecRuleEngine On\n", true, true, true, "On"},
      {"switched off by word", "Disabled", "SecRuleEngine On\n", true, true, false, "On"},
      {"switched off, false", "FALSE", "SecRuleEngine On\n", true, true, false, "On"},
      {"true is no forced on", "true", "SecRuleEngine Off\n", true, true, false, "Off"},
      {"mode Off with module loaded", "auto", "SecRuleEngine Off\n", true, true, false, "Off"},
      {"unknown mode counts", "auto", "SecRuleEngine Sometimes\n", false, false, true, "unknown"},
      {"module only, mode Off", "auto", nullptr, true, true, false, "Off"},
  };
  // "true" does not force the WAF on, so with mode Off it stays off. An unknown mode with only a
  // main file enables it, while a module alone leaves the mode at Off and the WAF disabled.
  for (const auto& c : cases) {
    TempDir d;
    auto cfg = configIn(d);
    cfg.Enabled = c.sw;
    if (c.conf) d.Write("modsecurity.conf", c.conf);
    if (c.module) d.Write("modules/ngx_http_modsecurity_module.so", "");
    // The word modsecurity in the output marks the module loaded; "plain" does not.
    FakeNginx n(c.loaded ? "echo modsecurity\n" : "echo plain\n");
    Status s = New(cfg).Collect(util::Context::Background());
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_TRUE(s.available) << c.name;
    EXPECT_EQ(s.module.loaded, c.loaded) << c.name;
  }
}

TEST(Collect, ModuleLoadedFromTheOutputOfAFailedDump) {
  TempDir d;
  auto c = configIn(d);
  d.Write("modules/ngx_http_modsecurity_module.so", "");
  {
    // The script prints a load_module line with the module path, writes to stderr and exits 1. The
    // output still marks the module loaded, and the exit status is the one error.
    FakeNginx n("echo \"load_module " + c.ModulePath + ";\"\necho 'nginx: [emerg] bind() failed' >&2\nexit 1\n");
    Status s = New(c).Collect(util::Context::Background());
    EXPECT_TRUE(s.module.loaded);
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].source, "waf.nginx_t");
    EXPECT_EQ(s.errors[0].message, "exit status 1");
  }
  {
    // The custom module path alone is enough.
    c.ModulePath = d.path() + "/modules/custom-waf.so";
    d.Write("modules/custom-waf.so", "");
    FakeNginx n("echo \"load_module " + c.ModulePath + ";\"\n");
    EXPECT_TRUE(New(c).Collect(util::Context::Background()).module.loaded);
  }
}

TEST(Collect, NginxMissingIsAnErrorOnlyWithTheModuleFile) {
  TempDir d;
  auto c = configIn(d);
  // No nginx can be found while this object lives.
  auto missing = FakeNginx::Missing();
  Status s = New(c).Collect(util::Context::Background());
  // Without a module file, the missing nginx is not an error.
  EXPECT_TRUE(s.errors.empty());
  EXPECT_FALSE(s.module.loaded);

  d.Write("modules/ngx_http_modsecurity_module.so", "");
  s = New(c).Collect(util::Context::Background());
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].source, "waf.nginx_t");
  // The message names the executable that was not found.
  EXPECT_NE(s.errors[0].message.find("executable file not found"), std::string::npos) << s.errors[0].message;
  EXPECT_FALSE(s.module.loaded);
  // The module file alone makes the WAF available.
  EXPECT_TRUE(s.available);
}

TEST(Collect, UnreadableMainConfiguration) {
  // /proc/self/mem exists as a file but reading its first page fails.
  TempDir d;
  auto c = configIn(d);
  // The read error leaves the mode at its Off default and the format at unknown, so the WAF is
  // disabled even though the file exists. The echoed word marks the module loaded, and the dump
  // adds no error.
  c.ConfigPath = "/proc/self/mem";
  d.Write("modules/ngx_http_modsecurity_module.so", "");
  FakeNginx n("echo modsecurity\n");
  Status s = New(c).Collect(util::Context::Background());
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].source, "waf.config");
  EXPECT_FALSE(s.errors[0].message.empty());
  EXPECT_EQ(s.mode, "Off");
  EXPECT_EQ(s.audit.format, "unknown");
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.config.exists);
}

// Summary and DashboardBase are checked through their sorted keys. The summary writes crsVersion
// even when empty and rulesCount as the literal 7. The dashboard base joins available, enabled,
// mode and crsConfigured into one state string.
TEST(StatusViews, SummaryAndDashboardBase) {
  Status s;
  s.available = true;
  s.enabled = false;
  s.mode = "Off";
  s.engine = "modsecurity";
  s.module.name = "ngx_http_modsecurity_module";
  s.crs.available = true;
  s.crs.configured = false;
  s.crs.rulesCount = 7;
  s.crs.rulesPath = "/r";
  s.audit.tier = "pro";
  s.audit.exists = true;
  s.audit.analyticsEnabled = true;

  auto sum = json::Parse(*json::Encode(s.Summary()), json::NumberMode::Literal).value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : sum.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auditAnalyticsEnabled", "auditLogExists", "available", "crsAvailable",
                                            "crsConfigured", "crsVersion", "enabled", "mode", "rulesCount", "schema",
                                            "tier"}));
  EXPECT_EQ(sum.get("schema").as_string(), "quorix.gatewarden.waf.summary.v1");
  EXPECT_EQ(sum.get("crsVersion").as_string(), "");
  EXPECT_EQ(sum.get("rulesCount").number_text(), "7");
  EXPECT_EQ(sum.get("tier").as_string(), "pro");
  EXPECT_TRUE(sum.get("auditLogExists").as_bool());

  auto base = json::Parse(*json::Encode(s.DashboardBase()), json::NumberMode::Literal).value;
  keys.clear();
  for (const auto& [k, v] : base.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audit", "crs", "engine", "mode", "module", "state"}));
  EXPECT_EQ(base.get("state").as_string(), "available=true enabled=false mode=Off crsConfigured=false");
  keys.clear();
  for (const auto& [k, v] : base.get("crs").as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "configured", "rulesCount", "rulesInclude",
                                            "rulesIncludeExists", "rulesPath", "setup", "setupExists", "version"}));
  EXPECT_EQ(base.get("module").get("name").as_string(), "ngx_http_modsecurity_module");
  EXPECT_EQ(base.get("audit").get("tier").as_string(), "pro");
}

}  // namespace
}  // namespace gatewarden::waf
