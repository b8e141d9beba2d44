#pragma once
// The logs overview: the access log summary and the audit summary side by
// side, each over its log's own RecentLimit, with no filter and no recent
// lists.
#include <optional>
#include <string>
#include <tuple>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

inline constexpr const char* kLogsOverviewSchema = "quorix.gatewarden.logs.overview.v1";

struct Overview {
  std::string schema = kLogsOverviewSchema;
  NginxAccessSummary nginx;
  WAFAuditSummary waf;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &Overview::schema), json::field("nginx", &Overview::nginx),
                      json::field("waf", &Overview::waf)};
  }
};

// Both summaries with their logs' RecentLimit, no filter, no recent lists;
// a client found in both windows is looked up once. With a range, both
// answer for it.
Overview readOverview(const util::Context& ctx, const config::LogsConfig& logs, const config::GeoIPConfig& geo,
                      const std::optional<LogRange>& range = std::nullopt);

}  // namespace gatewarden::logs
