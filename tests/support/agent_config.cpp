/*
 * Builds agent configuration YAML for tests, one top-level section per function (geoip, logs,
 * waf). Callers join sections by concatenating the strings, as AccessLogAgent does with a geoip
 * section followed by a logs section. Every piece ends in a newline, so the joined text stays well
 * formed as long as each top-level key appears once.
 */
#include "tests/support/agent_config.hpp"

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

std::string GeoipDatabasesYaml(bool real) {
  // With real false the same three file names sit under /nonexistent, so the settings are present
  // but no database can be opened.
  const std::string db = real ? std::string(GW_GEOIP_TESTDATA) : "/nonexistent";
  return "geoip:\n"
         "  countryDb: " + db + "/GeoLite2-Country-Test.mmdb\n"
         "  cityDb: " + db + "/GeoLite2-City-Test.mmdb\n"
         "  asnDb: " + db + "/GeoLite2-ASN-Test.mmdb\n";
}

std::string GeoipTestYaml(bool real) {
  // The fallback lines are indented two spaces, so they belong to geoip only because they come
  // straight after its last database line.
  return GeoipDatabasesYaml(real) +
         "  fallback:\n"
         "    countryCode: XX\n";
}

std::string GeoipAbsentYaml() {
  return "geoip:\n  countryDb: /nonexistent/c.mmdb\n  cityDb: /nonexistent/c.mmdb\n  asnDb: /nonexistent/a.mmdb\n";
}

std::string AccessLogYaml(const std::string& path, const std::string& format) {
  return "logs:\n"
         "  accessLogAnalytics:\n"
         "    path: " + path + "\n" +
         (format.empty() ? std::string() : "    format: " + format + "\n");
}

std::string AuditLogYaml(const std::string& path, const std::string& format) {
  return "logs:\n"
         "  accessLogAnalytics:\n"
         "    path: /nonexistent/access.jsonl\n"
         "  wafAuditLogAnalytics:\n"
         "    path: " + path + "\n" +
         (format.empty() ? std::string() : "    format: " + format + "\n");
}

std::string WafTestYaml(const std::string& dir, const std::string& auditLog) {
  return "waf:\n  configPath: " + dir + "/waf/modsecurity.conf\n  modulePath: " + dir +
         "/waf/ngx_http_modsecurity_module.so\n  auditLogPath: " + auditLog + "\n"
         "  crsRulesPath: /usr/share/modsecurity-crs/rules\n"
         "  crsSetupPath: /etc/modsecurity/crs/crs-setup.conf\n"
         "  crsRulesInclude: /usr/share/modsecurity-crs/owasp-crs.load\n";
}

std::string LogsYaml(const std::string& accessLog, const std::string& auditLog) {
  return "logs:\n  accessLogAnalytics:\n    path: " + accessLog + "\n"
         "  wafAuditLogAnalytics:\n    path: " + auditLog + "\n";
}

std::string FixtureCustomFormat() {
  std::string f = ReadFile(std::string(GW_SOURCE_DIR) + "/tests/fixtures/access-formats/custom.format");
  while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
  return f;
}

AgentOptions AccessLogAgent(const std::string& path, const std::string& format, const std::string& geoipYaml) {
  AgentOptions o;
  // An empty geoipYaml picks GeoipAbsentYaml, so the agent reads the test databases only when a
  // caller passes a section naming them.
  o.configYaml = (geoipYaml.empty() ? GeoipAbsentYaml() : geoipYaml) + AccessLogYaml(path, format);
  return o;
}

}  // namespace gatewarden::testsupport
