// The environment overrides, applied over the file's settings.
#include <cstdlib>

#include "internal/config/config.hpp"

namespace gatewarden::config {

// An empty variable counts as unset, so it never overrides a field with an empty value.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Load's tests show these values replacing what the file set. Each variable present replaces one
// field: addresses, directories, paths and URLs are copied as given, while the base path, host
// list, flags and audit format pass through base, hostList, boolv and clean.
void applyEnv(Config& cfg) {
  if (const char* v = envValue("GATEWARDEN_AGENT_LISTEN")) cfg.Server.Listen = v;
  if (const char* v = envValue("GATEWARDEN_AGENT_BASE_PATH")) cfg.Server.BasePath = base(v);
  if (const char* v = envValue("GATEWARDEN_AGENT_ALLOWED_HOSTS")) cfg.Server.AllowedHosts = hostList(v);
  if (const char* v = envValue("GATEWARDEN_AGENT_UI_DIR")) cfg.UI.StaticDir = v;
  // Through boolv, GATEWARDEN_AGENT_UI_ENABLED=off turns the UI off, as Load's tests show.
  if (const char* v = envValue("GATEWARDEN_AGENT_UI_ENABLED")) cfg.UI.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_NGINX_STATUS_URL")) cfg.Nginx.StatusURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_STATUS_TREE_URL")) cfg.Nginx.StatusTreeURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_METRICS_URL")) cfg.Nginx.MetricsURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_STUB_STATUS_URL")) cfg.Nginx.StubStatusURL = v;
  if (const char* v = envValue("GATEWARDEN_ACCESS_LOG_PATH")) cfg.Logs.AccessLogAnalytics.Path = v;
  // The audit log analytics settings only; the WAF section keeps its own path and flag.
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_LOG_PATH")) cfg.Logs.WAFAuditLogAnalytics.Path = v;
  if (const char* v = envValue("GATEWARDEN_ACCESS_LOG_ANALYTICS")) cfg.Logs.AccessLogAnalytics.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_ANALYTICS")) cfg.Logs.WAFAuditLogAnalytics.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_LOG_FORMAT")) cfg.Logs.WAFAuditLogAnalytics.Format = clean(v);
}

}  // namespace gatewarden::config
