#pragma once
// The audit summary: counters and top lists over the newest filtered audit
// events, with two judgements about the WAF setup (anomaly blocking that
// did not block, a missing CRS setup file).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/record.hpp"

namespace gatewarden::logs {

inline constexpr const char* kAuditSummarySchema = "quorix.gatewarden.waf.audit.summary.v1";

// The Core Rule Set's anomaly score blocking rules (inbound, outbound): an
// event they fired in that was not blocked shows blocking is not effective.
inline constexpr const char* kCRSInboundBlockingRule = "949110";
inline constexpr const char* kCRSOutboundBlockingRule = "959100";
// The CRS rule reporting that its setup file was not loaded.
inline constexpr const char* kCRSSetupMissingRule = "901001";

inline constexpr int64_t kTopRulesN = 20;
inline constexpr int64_t kAuditTopN = 10;

// One row of the top rules: the count, and the details of the first message
// met with that rule id.
struct WAFRuleTopItem {
  std::string ruleId;
  int64_t count = 0;
  std::string severity;
  std::string severityLabel;
  std::string severityName;
  std::string category;
  std::string message;
  std::vector<std::string> tags;

  static constexpr auto jsonFields() {
    using R = WAFRuleTopItem;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("ruleId", &R::ruleId),
                      json::field("count", &R::count),
                      json::field("severity", &R::severity, o),
                      json::field("severityLabel", &R::severityLabel, o),
                      json::field("severityName", &R::severityName, o),
                      json::field("category", &R::category, o),
                      json::field("message", &R::message, o),
                      json::field("tags", &R::tags, o)};
  }
  friend bool operator==(const WAFRuleTopItem&, const WAFRuleTopItem&) = default;
};

struct WAFAuditSummary {
  std::string schema = kAuditSummarySchema;
  FileStatus file;
  int64_t eventsAnalyzed = 0;
  int64_t totalRules = 0;
  int64_t detected = 0;
  int64_t blocked = 0;
  bool crsSetupWarning = false;
  int64_t blockingNotEffective = 0;
  std::map<std::string, int64_t> actions;
  std::map<std::string, int64_t> severities;
  std::map<std::string, int64_t> ruleIds;
  std::map<std::string, int64_t> attackTypes;
  std::map<std::string, int64_t> countries;
  std::map<std::string, int64_t> asn;
  std::vector<WAFRuleTopItem> topRules;
  std::vector<TopItem> topAttackTypes;
  std::vector<TopItem> topClientIps;
  std::vector<TopItem> topUris;
  EventFilter filters;
  std::vector<WAFAuditEvent> recent;  // only when asked for
  // Read as the native log: the damaged or cut transactions met in the part
  // of the window read for these events. Left out for the JSON log.
  std::optional<int64_t> skippedTransactions;

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using S = WAFAuditSummary;
    return std::tuple{json::field("schema", &S::schema),
                      json::field("file", &S::file),
                      json::field("eventsAnalyzed", &S::eventsAnalyzed),
                      json::field("totalRules", &S::totalRules),
                      json::field("detected", &S::detected),
                      json::field("blocked", &S::blocked),
                      json::field("crsSetupWarning", &S::crsSetupWarning),
                      json::field("blockingNotEffective", &S::blockingNotEffective, json::OmitEmpty),
                      json::field("actions", &S::actions),
                      json::field("severities", &S::severities),
                      json::field("ruleIds", &S::ruleIds),
                      json::field("attackTypes", &S::attackTypes),
                      json::field("countries", &S::countries),
                      json::field("asn", &S::asn),
                      json::field("topRules", &S::topRules),
                      json::field("topAttackTypes", &S::topAttackTypes),
                      json::field("topClientIps", &S::topClientIps),
                      json::field("topUris", &S::topUris),
                      json::field("filters", &S::filters),
                      json::field("recent", &S::recent, json::OmitEmpty),
                      json::field("skippedTransactions", &S::skippedTransactions, json::OmitEmpty),
                      json::field("range", &S::range, json::OmitEmpty),
                      json::field("coverage", &S::coverage, json::OmitEmpty)};
  }
};

// The counters and top lists of events (newest first).
WAFAuditSummary summarizeWAF(std::vector<WAFAuditEvent> events, bool recent);

// The attack types one message's tags name: each tag (trimmed) that begins
// with "attack-" (any case), contains "/attack-" or contains "scanner",
// taken after its last "/"; each value once, in order.
std::vector<std::string> attackTags(const std::vector<std::string>& tags);

// At most n rows, highest count first, equal counts by rule id in byte
// order; details by rule id (rows without kept details have none).
std::vector<WAFRuleTopItem> topRules(const Counts& counts, const std::unordered_map<std::string, WAFMessage>& details,
                                     int64_t n);

}  // namespace gatewarden::logs
