/*
 * Builds the two map-shaped views of a Status: the dashboard section, with a fixed subset of the
 * CRS record and a one-line key=value state string, and the condensed summary document. They
 * report a pending mode differently: the dashboard adds modePending only when it is true, while
 * the summary copies it whenever it holds a value, false included.
 */
#include "internal/collectors/waf/status.hpp"

#include <fmt/format.h>

namespace gatewarden::waf {

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

std::map<std::string, json::Any> Status::DashboardBase() const {
  std::map<std::string, json::Any> crsView{
      {"available", crs.available},
      {"configured", crs.configured},
      {"version", crs.version},
      {"rulesCount", crs.rulesCount},
      {"setup", crs.setup},
      {"setupExists", crs.setupExists},
      {"rulesInclude", crs.rulesInclude},
      {"rulesIncludeExists", crs.rulesIncludeExists},
      {"rulesPath", crs.rulesPath},
  };
  // For example "available=true enabled=true mode=On crsConfigured=false", with "
  // modePending=true" appended when the workers are known to be behind.
  std::string state = fmt::format("available={} enabled={} mode={} crsConfigured={}", tf(available), tf(enabled),
                                  mode, tf(crs.configured));
  // The mode is read from the files; nginx runs it only after a reload.
  if (ModePending()) state += " modePending=true";
  std::map<std::string, json::Any> out{
      {"engine", engine}, {"mode", mode}, {"module", module}, {"crs", crsView}, {"audit", audit}, {"state", state},
  };
  if (ModePending()) out["modePending"] = true;
  return out;
}

std::map<std::string, json::Any> Status::Summary() const {
  std::map<std::string, json::Any> out{
      {"schema", std::string(kSummarySchema)},
      {"available", available},
      {"enabled", enabled},
      {"mode", mode},
      {"crsAvailable", crs.available},
      {"crsConfigured", crs.configured},
      {"rulesCount", crs.rulesCount},
      {"crsVersion", crs.version},
      {"auditAnalyticsEnabled", audit.analyticsEnabled},
      {"tier", audit.tier},
      {"auditLogExists", audit.exists},
  };
  if (modePending) out["modePending"] = *modePending;
  return out;
}

}  // namespace gatewarden::waf
