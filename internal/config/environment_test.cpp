/*
 * Tests how applyEnv lays environment variables over a configuration parsed from YAML text. Each
 * test sets variables through the EnvTest fixture's Set, applies them, and compares the whole
 * Config against an expected value built field by field.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.hpp"
#include "internal/config/config_test_support.hpp"

namespace gatewarden::config {
namespace {

using testing_support::EnvTest;
using testing_support::kEnvVars;
using testing_support::Parsed;

// The environment, over a file that sets the same fields.
TEST_F(EnvTest, OverridesFile) {
  Config c = Parsed(
      "server:\n  listen: file:1\n  allowedHosts: file.example\nui:\n  enabled: yes\n  staticDir: /file\nlogs:\n"
      "  accessLogAnalytics:\n    enabled: no\n");
  // Every field the file sets is overridden here, so the expected value can start from Default()
  // and add only the environment's values.
  Set("GATEWARDEN_AGENT_LISTEN", " 10.0.0.1:80 ");
  // base() adds the leading slash and drops the trailing one, so "edge/" becomes "/edge".
  Set("GATEWARDEN_AGENT_BASE_PATH", "edge/");
  // Unlike the other text settings, the quotes stay in the static directory value.
  Set("GATEWARDEN_AGENT_UI_DIR", "'/env/ui'");
  // "0" is not one of boolv's true words, so the file's "yes" turns into false.
  Set("GATEWARDEN_AGENT_UI_ENABLED", "0");
  Set("GATEWARDEN_NGINX_STATUS_URL", "http://s");
  Set("GATEWARDEN_NGINX_STATUS_TREE_URL", "http://t");
  Set("GATEWARDEN_NGINX_METRICS_URL", "http://m");
  Set("GATEWARDEN_ACCESS_LOG_PATH", "/a.jsonl");
  Set("GATEWARDEN_WAF_AUDIT_LOG_PATH", "/w.log");
  // Trimmed and lowercased, " Yes " reads as true over the file's "no".
  Set("GATEWARDEN_ACCESS_LOG_ANALYTICS", " Yes ");
  Set("GATEWARDEN_WAF_AUDIT_ANALYTICS", "false");
  // hostList splits at commas, trims each item and drops the empty item after the trailing comma.
  Set("GATEWARDEN_AGENT_ALLOWED_HOSTS", " a.example , b.example,");
  Set("GATEWARDEN_WAF_AUDIT_LOG_FORMAT", " native ");
  applyEnv(c);

  Config want = Default();
  want.Server.Listen = " 10.0.0.1:80 ";  // taken unchanged
  want.Server.BasePath = "/edge";
  want.Server.AllowedHosts = {"a.example", "b.example"};  // replaces the file's list
  want.UI.StaticDir = "'/env/ui'";
  want.UI.Enabled = false;
  want.Nginx.StatusURL = "http://s";
  want.Nginx.StatusTreeURL = "http://t";
  want.Nginx.MetricsURL = "http://m";
  want.Logs.AccessLogAnalytics.Path = "/a.jsonl";
  want.Logs.AccessLogAnalytics.Enabled = true;
  want.Logs.WAFAuditLogAnalytics.Path = "/w.log";  // WAF.AuditLogPath keeps its default
  want.Logs.WAFAuditLogAnalytics.Enabled = false;  // WAF.AuditAnalytics.Enabled too
  want.Logs.WAFAuditLogAnalytics.Format = "native";
  EXPECT_EQ(c, want);
}

TEST_F(EnvTest, EmptyIsUnset) {
  Config c = Parsed("server:\n  listen: file:1\n  basePath: /f\n");
  // An empty value counts as unset: no field is cleared, not even one the file set.
  for (const auto& n : kEnvVars) Set(n, "");
  Config before = c;
  applyEnv(c);
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace gatewarden::config
