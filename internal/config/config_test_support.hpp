/*
 * Test helpers for the configuration record. PrintTo sits in the record's namespace, so googletest
 * finds it when an equality check on Config fails and prints every field. EnvTest saves and clears
 * the loader's variables before each test and puts them back afterwards. Parsed runs parse over
 * Default() and flags any error.
 */
#pragma once
// Shared by the configuration's tests: readable failure output for a whole
// record, a fixture that clears (and afterwards restores) every variable the
// loader reads, and the record a text yields over the defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace gatewarden::config {

// Readable failure output: every field on its own line.
inline void PrintTo(const Config& c, std::ostream* os) {
  // Durations are written as raw nanosecond counts and booleans as 1 or 0, the stream's default.
  auto& o = *os;
  // Writes one log source; list items each end with ;, so an empty list shows as [].
  auto la = [&](const char* n, const LogAnalyticsConfig& l) {
    o << "\n  logs." << n << " enabled=" << l.Enabled << " tier=" << l.Tier << " path=" << l.Path
      << " schema=" << l.Schema << " maxReadBytes=" << l.MaxReadBytes << " recentLimit=" << l.RecentLimit
      << " slow=" << l.SlowRequestSeconds << " format=" << l.Format << " redact=" << l.RedactSecrets
      << " redactHeaders=[";
    for (const auto& h : l.RedactHeaders) o << h << ";";
    o << "] redactParams=[";
    for (const auto& p : l.RedactParams) o << p << ";";
    o << "]";
  };
  o << "{schema=" << c.Schema << "\n  server listen=" << c.Server.Listen << " basePath=" << c.Server.BasePath
    << " readOnly=" << c.Server.ReadOnly << " debugRaw=" << c.Server.EnableDebugRaw << " allowedHosts=[";
  for (const auto& h : c.Server.AllowedHosts) o << h << ";";
  o << "]"
    << "\n  runtime mode=" << c.Runtime.Mode << " sm=" << c.Runtime.ServiceManager << " fg=" << c.Runtime.Foreground
    << "\n  ui enabled=" << c.UI.Enabled << " path=" << c.UI.Path << " dir=" << c.UI.StaticDir
    << " title=" << c.UI.Title << "\n  nginx enabled=" << c.Nginx.Enabled << " status=" << c.Nginx.StatusURL
    << " tree=" << c.Nginx.StatusTreeURL << " metrics=" << c.Nginx.MetricsURL
    << " timeout=" << c.Nginx.Timeout.count() << "ns\n  waf enabled=" << c.WAF.Enabled
    << " module=" << c.WAF.ModulePath << " config=" << c.WAF.ConfigPath << " rules=" << c.WAF.CRSRulesPath
    << " setup=" << c.WAF.CRSSetupPath << " include=" << c.WAF.CRSRulesInclude
    << " example=" << c.WAF.CRSSetupExample << " audit=" << c.WAF.AuditLogPath
    << " aa.enabled=" << c.WAF.AuditAnalytics.Enabled << " aa.tier=" << c.WAF.AuditAnalytics.Tier
    << "\n  geoip enabled=" << c.GeoIP.Enabled << " config=" << c.GeoIP.ConfigPath << " dir=" << c.GeoIP.DBDir
    << " country=" << c.GeoIP.CountryDB << " city=" << c.GeoIP.CityDB << " asn=" << c.GeoIP.ASNDB
    << " strict=" << c.GeoIP.Strict << " fb=" << c.GeoIP.Fallback.CountryCode << "/"
    << c.GeoIP.Fallback.CountryName << "/" << c.GeoIP.Fallback.City << "/" << c.GeoIP.Fallback.Region << "/"
    << c.GeoIP.Fallback.Latitude << "/" << c.GeoIP.Fallback.Longitude << "/" << c.GeoIP.Fallback.Organization
    << "/" << c.GeoIP.Fallback.ASN << "\n  health mode=" << c.Health.Mode << " window=" << c.Health.Window.count()
    << "ns min=" << c.Health.MinRequestsForRatio << " 5xxW=" << c.Health.High5xxRatioWarning
    << " 5xxC=" << c.Health.High5xxRatioCritical << " cache=" << c.Health.CacheHitRatioWarning
    << " upstream=" << c.Health.UpstreamFailsWarning << " limit=" << c.Health.LimitRejectedWarning
    << " cumulative=" << c.Health.CumulativeAlerts << "\n  prometheus=" << c.Prometheus.Enabled
    << "\n  product " << c.Product.Name << "/" << c.Product.Version << "/" << c.Product.Edition << "/"
    << c.Product.Mode << "/" << c.Product.Stream;
  la("access", c.Logs.AccessLogAnalytics);
  la("waf", c.Logs.WAFAuditLogAnalytics);
  la("error", c.Logs.NginxErrorLog);
  o << "}";
}

namespace testing_support {

// Every variable the loader reads; saved on construction, restored afterwards.
inline const std::vector<std::string> kEnvVars = {
    "GATEWARDEN_AGENT_CONFIG",         "GATEWARDEN_AGENT_LISTEN",        "GATEWARDEN_AGENT_BASE_PATH",
    "GATEWARDEN_AGENT_UI_DIR",         "GATEWARDEN_AGENT_UI_ENABLED",    "GATEWARDEN_NGINX_STATUS_URL",
    "GATEWARDEN_NGINX_STATUS_TREE_URL", "GATEWARDEN_NGINX_METRICS_URL",  "GATEWARDEN_ACCESS_LOG_PATH",
    "GATEWARDEN_WAF_AUDIT_LOG_PATH",   "GATEWARDEN_ACCESS_LOG_ANALYTICS", "GATEWARDEN_WAF_AUDIT_ANALYTICS",
    "GATEWARDEN_AGENT_ALLOWED_HOSTS",  "GATEWARDEN_WAF_AUDIT_LOG_FORMAT",
};

class EnvTest : public ::testing::Test {
 protected:
  // Every listed variable is unset, whether or not it had a value, so each test starts from the
  // same empty state whatever the shell exported.
  void SetUp() override {
    for (const auto& n : kEnvVars) {
      if (const char* v = std::getenv(n.c_str())) saved_[n] = v;
      ::unsetenv(n.c_str());
    }
  }
  // Variables absent at SetUp are unset again, so values a test set do not leak into the next
  // test.
  void TearDown() override {
    for (const auto& n : kEnvVars) {
      auto it = saved_.find(n);
      if (it != saved_.end()) ::setenv(n.c_str(), it->second.c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  // Overwrites any current value; TearDown undoes it.
  static void Set(const std::string& n, const std::string& v) { ::setenv(n.c_str(), v.c_str(), 1); }

 private:
  // Holds only the variables that had a value at SetUp.
  std::map<std::string, std::string> saved_;
};

// A parse error is recorded as a failure showing the text, but the record is still returned so the
// caller's comparison runs too.
inline Config Parsed(const std::string& text) {
  Config c = Default();
  EXPECT_EQ(parse(c, text), std::nullopt) << text;
  return c;
}

}  // namespace testing_support
}  // namespace gatewarden::config
