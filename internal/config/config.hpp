#pragma once
// Every setting of the agent, with its built-in default.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/version.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::config {

using Duration = std::chrono::nanoseconds;

// Built-in directory of the static UI; an empty ui.staticDir means this one.
inline constexpr const char* kDefaultStaticDir = "/usr/share/gatewarden/ui";

struct ServerConfig {
  std::string Listen = "127.0.0.1:9443";
  std::string BasePath = "/gatewarden";
  bool ReadOnly = true;
  bool EnableDebugRaw = false;
  // Host names (no port, any letter case) under which a loopback agent also
  // answers requests, for agents reached through a reverse proxy. File key
  // server.allowedHosts and GATEWARDEN_AGENT_ALLOWED_HOSTS, both written as
  // one comma-separated text. Empty by default: loopback names only.
  std::vector<std::string> AllowedHosts;
  // Child processes (GeoIP lookups, nginx -T, ...) running at once across
  // the agent; 0: twice the cores, at least 4. server.maxChildProcesses.
  int64_t MaxChildProcesses = 0;
  // How long a read request may collect before its sources are cut and the
  // document is answered with what was gathered (its errors name what was
  // cut); 0: no limit. The engine mode switch is not cut by it.
  // server.requestTimeout.
  Duration RequestTimeout = std::chrono::seconds(8);
  // Bytes of answers held for clients that have not read them yet; over
  // it, a new large answer is refused with 503. server.maxPendingAnswerBytes.
  int64_t MaxPendingAnswerBytes = 64ll << 20;
  // Where the agent keeps what must outlive a request (the engine mode's
  // journal); empty: nothing is kept. server.stateDir.
  std::string StateDir;
  bool operator==(const ServerConfig&) const = default;
};

struct RuntimeConfig {
  std::string Mode = "container";
  std::string ServiceManager = "none";
  bool Foreground = true;
  bool operator==(const RuntimeConfig&) const = default;
};

struct UIConfig {
  bool Enabled = true;
  std::string Path = "/gatewarden/ui/";
  std::string StaticDir = kDefaultStaticDir;
  std::string Title = "Quorix GateWarden";
  bool operator==(const UIConfig&) const = default;
};

struct NginxConfig {
  bool Enabled = true;
  std::string StatusURL = "http://127.0.0.1:8081/gatewarden/nginx/api/v1/status";
  std::string StatusTreeURL = "http://127.0.0.1:8081/status/";
  std::string MetricsURL = "http://127.0.0.1:8081/gatewarden/nginx/metrics";
  Duration Timeout = std::chrono::seconds(2);
  // nginx's stub_status page; empty: not read. File key nginx.stubStatusUrl,
  // GATEWARDEN_NGINX_STUB_STATUS_URL.
  std::string StubStatusURL;
  bool operator==(const NginxConfig&) const = default;
};

// The value that switches one of nginx's sources off (statusUrl,
// statusTreeUrl, metricsUrl): no fetch, no alert, shown as not configured.
inline constexpr const char* kSourceOff = "off";
// True when url is that value (any letter case, surrounding blanks ignored).
bool SourceOff(const std::string& url);

struct AuditAnalyticsConfig {
  bool Enabled = true;
  std::string Tier = "community-preview";
  bool operator==(const AuditAnalyticsConfig&) const = default;
};

struct WAFConfig {
  std::string Enabled = "auto";
  std::string ModulePath = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
  std::string ConfigPath = "/etc/gatewarden/waf/modsecurity.conf";
  std::string CRSRulesPath = "/usr/share/owasp-crs/rules";
  std::string CRSSetupPath = "/etc/modsecurity.d/owasp-crs/crs-setup.conf";
  std::string CRSRulesInclude = "/etc/modsecurity.d/owasp-crs/rules.conf";
  std::string CRSSetupExample = "/usr/share/owasp-crs/crs-setup.conf.example";
  std::string AuditLogPath = "/var/log/modsecurity/audit.log";
  AuditAnalyticsConfig AuditAnalytics;
  // How long the WAF status may reuse an "nginx -T" dump while no
  // configuration file it names has changed; zero runs nginx every time.
  Duration ConfigDumpMaxAge{0};
  bool operator==(const WAFConfig&) const = default;
};

struct GeoFallbackConfig {
  std::string CountryCode = "ZZ";
  std::string CountryName = "Unknown";
  std::string City = "Unknown";
  std::string Region = "Unknown";
  std::string Latitude = "0";
  std::string Longitude = "0";
  std::string Organization = "Unknown";
  int64_t ASN = 0;
  bool operator==(const GeoFallbackConfig&) const = default;
};

struct GeoIPConfig {
  std::string Enabled = "auto";
  std::string ConfigPath = "/etc/gatewarden/geoip/geoip.yaml";
  std::string DBDir = "/var/lib/GeoIP";
  std::string CountryDB = "/var/lib/GeoIP/GeoLite2-Country.mmdb";
  std::string CityDB = "/var/lib/GeoIP/GeoLite2-City.mmdb";
  std::string ASNDB = "/var/lib/GeoIP/GeoLite2-ASN.mmdb";
  bool Strict = false;
  GeoFallbackConfig Fallback;
  // How addresses are looked up: "mmdblookup" runs the tool per data item,
  // "library" reads the database files in process (libmaxminddb). Held in
  // lower case; another value stops the agent at start-up.
  std::string Engine = "mmdblookup";
  bool operator==(const GeoIPConfig&) const = default;
};

struct HealthConfig {
  std::string Mode = "lifetime";
  Duration Window = std::chrono::seconds(60);
  int64_t MinRequestsForRatio = 100;
  double High5xxRatioWarning = 0.05;
  double High5xxRatioCritical = 0.2;
  double CacheHitRatioWarning = 0.5;
  int64_t UpstreamFailsWarning = 1;
  int64_t LimitRejectedWarning = 1;
  bool CumulativeAlerts = true;
  bool operator==(const HealthConfig&) const = default;
};

struct PrometheusConfig {
  bool Enabled = true;
  // /metrics describes every family (# HELP, # TYPE) and adds each
  // collector's run; off, it is the exposition it has always been.
  bool Extended = false;
  bool operator==(const PrometheusConfig&) const = default;
};

struct ProductConfig {
  std::string Name = "Quorix GateWarden";
  std::string Version = kAgentVersion;
  std::string Edition = "community";
  std::string Mode = "nginx";
  std::string Stream = "Quorix.Container";
  bool operator==(const ProductConfig&) const = default;
};

struct LogAnalyticsConfig {
  bool Enabled = true;
  std::string Tier = "community-preview";
  std::string Path;
  std::string Schema;
  int64_t MaxReadBytes = 0;
  int64_t RecentLimit = 0;
  double SlowRequestSeconds = 0;
  // Audit log only: the events the agent serves carry a marker where the
  // log has the value of a secret header or parameter, or what a rule
  // matched in one, and no bodies (the log itself is untouched); false
  // serves them as logged. logs.wafAuditLogAnalytics.redactSecrets.
  bool RedactSecrets = true;
  // Audit log only: header and parameter names redacted beside the
  // built-in ones (any letter case). File keys redactHeaders and
  // redactParams, each one comma-separated text.
  std::vector<std::string> RedactHeaders;
  std::vector<std::string> RedactParams;
  // A document asked for a time range also reads the log's rotated
  // predecessors (PATH.1, PATH.2.gz, PATH-YYYYMMDD[.gz] ...).
  // logs.*.rotated; off by default.
  bool Rotated = false;
  bool operator==(const LogAnalyticsConfig&) const = default;
  // How the log is written: "json" (one object per line); for the access
  // log also "combined", "auto" or an nginx log_format string (kept as
  // written, quotes included; the log reader compiles it); for the audit log
  // also "native" (ModSecurity's Serial native log) or "auto".
  std::string Format = "json";
};

struct LogsConfig {
  LogAnalyticsConfig AccessLogAnalytics{true, "community-preview", "/var/log/nginx/gatewarden.access.jsonl",
                                        "quorix.gatewarden.access.v3", 4194304, 200, 1.0};
  LogAnalyticsConfig WAFAuditLogAnalytics{true, "community-preview", "/var/log/modsecurity/audit.log",
                                          "modsecurity.auditlog.json", 8388608, 200, 0};
  LogAnalyticsConfig NginxErrorLog{true, "community-preview", "/var/log/nginx/gatewarden.error.log", "", 1048576,
                                   100, 0};
  bool operator==(const LogsConfig&) const = default;
};

struct Config {
  std::string Schema = "quorix.gatewarden.agent.v1";
  ServerConfig Server;
  RuntimeConfig Runtime;
  UIConfig UI;
  NginxConfig Nginx;
  WAFConfig WAF;
  GeoIPConfig GeoIP;
  HealthConfig Health;
  PrometheusConfig Prometheus;
  ProductConfig Product;
  LogsConfig Logs;
  bool operator==(const Config&) const = default;
};

// The built-in configuration; every call returns an independent copy.
Config Default();

// A key line of the file that sets nothing: a key no section has, or one
// its section or sub-section does not have (a misspelt name, a key under a
// misspelt header, a section's plain key written after its sub-section).
struct UnknownKey {
  size_t line = 0;      // counted from 1
  std::string key;
  std::string section;  // "section" or "section.sub"; "" at the top level
  bool operator==(const UnknownKey&) const = default;
};

struct LoadResult {
  Config config;
  util::Error err;
  std::string path;      // the file chosen
  bool fileRead = false;  // false: there was no file at path
  std::vector<UnknownKey> unknownKeys;  // in file order, the first 100
  size_t unknownKeysNotListed = 0;      // the others
};

// Defaults, then the file (path, else $GATEWARDEN_AGENT_CONFIG, else
// /etc/gatewarden/agent.yaml; a missing file is no error), then the environment.
LoadResult Load(const std::string& path);

// Applies the file text to cfg; fails only on an over-long line (the error
// starts "scan config: " and names the line and the limit). With unknown
// given, the first 100 key lines that set nothing are added to it.
util::Error parse(Config& cfg, const std::string& text, std::vector<UnknownKey>* unknown = nullptr);
// Applies the environment overrides to cfg.
void applyEnv(Config& cfg);
// The value of the environment variable name when set and not empty, else
// nullptr: an empty variable counts as unset.
const char* envValue(const char* name);

// Value conversions of the file reader.
std::string clean(const std::string& s);
bool boolv(const std::string& s);
int64_t intv(const std::string& s);
double floatv(const std::string& s);
std::string base(const std::string& s);
// A comma-separated list: each item cleaned as text (blanks and quotes at
// both ends removed), empty items dropped.
std::vector<std::string> hostList(const std::string& s);
// The static directory: the cleaned text, the built-in directory when empty.
std::string staticDir(const std::string& s);
// The UI path: cleaned, with a leading and a trailing slash; the built-in
// path when empty.
std::string uiPath(const std::string& raw);
// Reads a duration ("1m30s", "-1.5h", "250ms", "0"); false, leaving out
// alone, when s is not one or is beyond the 64-bit nanosecond range.
bool parseDuration(std::string_view s, Duration& out);
// field = the duration of the cleaned raw text; unchanged when invalid.
void setDuration(Duration& field, const std::string& raw);

}  // namespace gatewarden::config
