#pragma once
// Agent configuration text for tests: the sections they combine into one
// YAML document (AgentOptions::configYaml).
#include <string>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

// The geoip section's three database settings, on the test databases
// (tests/fixtures/geoip) or, with real false, on the same names in a folder
// that does not exist; nothing else.
std::string GeoipDatabasesYaml(bool real = true);

// The geoip section on the test databases (or missing ones) with a fallback
// country of XX.
std::string GeoipTestYaml(bool real);

// The geoip section on databases that do not exist, without a fallback.
std::string GeoipAbsentYaml();

// The logs section: the access log at path, in format ("" leaves the
// format setting out).
std::string AccessLogYaml(const std::string& path, const std::string& format = "");

// The logs section: the access log off (a path that does not exist) and the
// audit log at path, in format ("" leaves the format setting out). Lines
// appended after it land in the audit log's section.
std::string AuditLogYaml(const std::string& path, const std::string& format = "");

// The waf section on the files a test edge keeps in dir (waf/modsecurity.conf,
// waf/ngx_http_modsecurity_module.so), the audit log at auditLog and the
// packaged Core Rule Set.
std::string WafTestYaml(const std::string& dir, const std::string& auditLog);

// The logs section with both logs.
std::string LogsYaml(const std::string& accessLog, const std::string& auditLog);

// The custom log_format of tests/fixtures/access-formats, without its line
// end.
std::string FixtureCustomFormat();

// tests/fixtures/access-formats: one traffic logged by a real nginx at once as
// JSON (access.jsonl), combined and the custom log_format.
inline const std::string kAccessFormatsFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/access-formats";

// An agent that reads the access log at path in format, with the geoip
// section geoipYaml ("": databases that do not exist, no fallback).
AgentOptions AccessLogAgent(const std::string& path, const std::string& format, const std::string& geoipYaml = "");

}  // namespace gatewarden::testsupport
