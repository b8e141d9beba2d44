#pragma once
// Pages of filtered audit events from the newest end, as events or as
// incident cards (an id, a title and a one-line summary per event).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

inline constexpr const char* kAuditPageSchema = "quorix.gatewarden.waf.audit.page.v1";
inline constexpr const char* kIncidentPageSchema = "quorix.gatewarden.waf.incidents.page.v1";

struct WAFAuditPage {
  std::string schema = kAuditPageSchema;
  FileStatus file;
  int64_t count = 0;
  PageInfo page;
  std::optional<std::vector<WAFAuditEvent>> events;  // null when the page is empty for any reason
  // Read as the native log: transactions of the window that could not be
  // read (cut by the window's start, no Z, a line over the limit). Left out
  // for the JSON log.
  std::optional<int64_t> skippedTransactions;

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using P = WAFAuditPage;
    return std::tuple{json::field("schema", &P::schema), json::field("file", &P::file),
                      json::field("count", &P::count), json::field("page", &P::page),
                      json::field("events", &P::events),
                      json::field("skippedTransactions", &P::skippedTransactions, json::OmitEmpty),
                      json::field("range", &P::range, json::OmitEmpty),
                      json::field("coverage", &P::coverage, json::OmitEmpty)};
  }
};

// One event as an incident, described by its first message.
struct IncidentCard {
  std::string id;
  std::string timestamp;
  std::string title;
  std::string summary;
  std::string severity;
  std::string severityLabel;
  std::string category;
  std::string action;
  int64_t status = 0;
  std::string clientIP;
  geoip::GeoLite geo;
  std::string method;
  std::string uri;
  std::vector<std::string> ruleIDs;
  std::vector<WAFMessage> messages;
  json::Value raw;

  static constexpr auto jsonFields() {
    using C = IncidentCard;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("id", &C::id),
                      json::field("ts", &C::timestamp, o),
                      json::field("title", &C::title),
                      json::field("summary", &C::summary),
                      json::field("severity", &C::severity, o),
                      json::field("severityLabel", &C::severityLabel, o),
                      json::field("category", &C::category, o),
                      json::field("action", &C::action),
                      json::field("status", &C::status),
                      json::field("client_ip", &C::clientIP, o),
                      json::field("geoip", &C::geo),
                      json::field("method", &C::method, o),
                      json::field("uri", &C::uri, o),
                      json::field("ruleIds", &C::ruleIDs, o),
                      json::field("messages", &C::messages, o),
                      json::field("raw", &C::raw)};
  }
};

struct IncidentPage {
  std::string schema = kIncidentPageSchema;
  FileStatus file;
  int64_t count = 0;
  PageInfo page;
  std::vector<IncidentCard> cards;  // always an array
  std::optional<int64_t> skippedTransactions;  // as in WAFAuditPage

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using P = IncidentPage;
    return std::tuple{json::field("schema", &P::schema), json::field("file", &P::file),
                      json::field("count", &P::count), json::field("page", &P::page),
                      json::field("cards", &P::cards),
                      json::field("skippedTransactions", &P::skippedTransactions, json::OmitEmpty),
                      json::field("range", &P::range, json::OmitEmpty),
                      json::field("coverage", &P::coverage, json::OmitEmpty)};
  }
};

// The card of one event: id the transaction id, else "<ts>-<client_ip>-<status>";
// title "<category> · rule <ruleId>" of the first message, else "WAF incident".
IncidentCard incidentCard(WAFAuditEvent ev);

}  // namespace gatewarden::logs
