/*
 * Plain records for the agent's JSON documents and the data shared between collectors and
 * handlers. Each record lists its JSON shape in a static constexpr jsonFields() tuple. The tuple
 * pairs a key with a member pointer and, where present, json::OmitEmpty. Health and Overview are
 * the top-level documents, built from the smaller records nested inside them. Their alert lists
 * are optional vectors filled through alertsOrNull(), so an empty list becomes "no value" rather
 * than an empty array. Several records default operator== so whole values can be compared.
 */
#pragma once
// Records shared by every collector and handler.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/json/record.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::model {

// A non-fatal problem of one collection step: source names the step
// ("nginx.status", "waf.config", "logs.waf", ...), message is the error text.
struct ErrorItem {
  std::string source;
  std::string message;

  // Both keys are always present; there is no OmitEmpty here.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("source", &ErrorItem::source), json::field("message", &ErrorItem::message)};
  }
  friend bool operator==(const ErrorItem&, const ErrorItem&) = default;
};

// Responses by status class: c1xx..c5xx are written as "1xx".."5xx".
struct ResponseClasses {
  // C++ identifiers cannot start with a digit, hence the c prefix; jsonFields maps each member
  // back to its digit-leading key.
  int64_t c1xx = 0;
  int64_t c2xx = 0;
  int64_t c3xx = 0;
  int64_t c4xx = 0;
  int64_t c5xx = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("1xx", &ResponseClasses::c1xx), json::field("2xx", &ResponseClasses::c2xx),
                      json::field("3xx", &ResponseClasses::c3xx), json::field("4xx", &ResponseClasses::c4xx),
                      json::field("5xx", &ResponseClasses::c5xx)};
  }
  friend bool operator==(const ResponseClasses&, const ResponseClasses&) = default;
};

// One judgement on the state of the edge. details holds the supporting values
// of the rule (written in key order), left out when there are none.
struct Alert {
  std::string severity;  // "critical", "warning" or "info"
  std::string code;
  std::string message;
  std::string source;
  // Marked OmitEmpty, so an alert with no supporting values carries no "details" key.
  json::Object details;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("severity", &Alert::severity), json::field("code", &Alert::code),
                      json::field("message", &Alert::message), json::field("source", &Alert::source),
                      json::field("details", &Alert::details, json::OmitEmpty)};
  }
  friend bool operator==(const Alert&, const Alert&) = default;
};

// An alert list as the documents carry it: null when there is none.
inline std::optional<std::vector<Alert>> alertsOrNull(const std::vector<Alert>& alerts) {
  // An empty vector turns into nullopt; otherwise the list is returned as a new vector.
  if (alerts.empty()) return std::nullopt;
  return alerts;
}

// Whether one data source of the agent is usable ("ok") or not ("unknown").
struct HealthCheck {
  std::string name;
  std::string status;
  std::string message;  // the component's first error; omitted when none
  json::Object details;

  // name and status are always written; message and details only when non-empty.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &HealthCheck::name), json::field("status", &HealthCheck::status),
                      json::field("message", &HealthCheck::message, json::OmitEmpty),
                      json::field("details", &HealthCheck::details, json::OmitEmpty)};
  }
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

struct Health {
  // The default schema string is carried by every Health built with defaults.
  std::string schema = "quorix.gatewarden.health.v1";
  std::string status;
  // Optional and not OmitEmpty, so the key stays present; fill it through alertsOrNull so "none"
  // is disengaged rather than an empty vector.
  std::optional<std::vector<Alert>> alerts;
  std::vector<HealthCheck> checks;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &Health::schema), json::field("status", &Health::status),
                      json::field("alerts", &Health::alerts), json::field("checks", &Health::checks)};
  }
};

// ---- the overview document ----

struct ProductInfo {
  std::string Name, Version, Edition, Mode, Stream;
  static constexpr auto jsonFields() {
    using P = ProductInfo;
    // Members are capitalised while keys are lower camel case; the mapping exists only in this
    // tuple.
    return std::tuple{json::field("name", &P::Name), json::field("version", &P::Version),
                      json::field("edition", &P::Edition), json::field("mode", &P::Mode),
                      json::field("stream", &P::Stream)};
  }
};

struct AgentInfo {
  std::string Status;
  int64_t UptimeSeconds = 0;
  // Value-initialized to the clock's epoch until set.
  std::chrono::system_clock::time_point StartedAt{};
  static constexpr auto jsonFields() {
    using A = AgentInfo;
    return std::tuple{json::field("status", &A::Status), json::field("uptimeSeconds", &A::UptimeSeconds),
                      json::field("startedAt", &A::StartedAt)};
  }
};

// nginx's stub_status counters as the agent read them (nginx.stubStatusUrl).
struct NginxStubStatus {
  bool Available = false;  // fetched and parsed
  std::string SourceURL;
  int64_t Active = 0;    // open client connections, idle ones included
  int64_t Accepted = 0;  // connections accepted since start
  int64_t Handled = 0;   // of those, handled (less than accepted only at a resource limit)
  int64_t Requests = 0;  // client requests since start
  int64_t Reading = 0;   // connections whose request header is being read
  int64_t Writing = 0;   // connections whose response is being written
  int64_t Waiting = 0;   // idle keep-alive connections
  std::vector<model::ErrorItem> Errors;

  static constexpr auto jsonFields() {
    using S = NginxStubStatus;
    // Every counter is written even when zero; only errors is dropped when empty.
    return std::tuple{json::field("available", &S::Available), json::field("sourceUrl", &S::SourceURL),
                      json::field("active", &S::Active),       json::field("accepted", &S::Accepted),
                      json::field("handled", &S::Handled),     json::field("requests", &S::Requests),
                      json::field("reading", &S::Reading),     json::field("writing", &S::Writing),
                      json::field("waiting", &S::Waiting),     json::field("errors", &S::Errors, json::OmitEmpty)};
  }
};

struct NginxOverview {
  bool Available = false;
  std::string Schema;
  std::string NginxVersion;
  std::string ModuleVersion;
  int64_t RequestsTotal = 0;
  int64_t ActiveRequests = 0;
  ResponseClasses Responses;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  std::vector<ErrorItem> Errors;
  // false when the telemetry document is switched off (nginx.statusUrl:
  // off); left out otherwise.
  std::optional<bool> Configured;
  static constexpr auto jsonFields() {
    using N = NginxOverview;
    // The version and schema strings and errors are left out when empty; the counters and
    // responses are always written.
    return std::tuple{json::field("available", &N::Available),
                      json::field("schema", &N::Schema, json::OmitEmpty),
                      json::field("nginxVersion", &N::NginxVersion, json::OmitEmpty),
                      json::field("moduleVersion", &N::ModuleVersion, json::OmitEmpty),
                      json::field("requestsTotal", &N::RequestsTotal),
                      json::field("activeRequests", &N::ActiveRequests),
                      json::field("responses", &N::Responses),
                      json::field("bytesIn", &N::BytesIn),
                      json::field("bytesOut", &N::BytesOut),
                      json::field("errors", &N::Errors, json::OmitEmpty),
                      json::field("configured", &N::Configured, json::OmitEmpty)};
  }
};

struct WAFOverview {
  bool Available = false;
  bool Enabled = false;
  std::string Mode;
  bool CRSAvailable = false;
  bool CRSConfigured = false;
  std::string CRSVersion;
  int64_t CRSRulesCount = 0;
  bool AuditAnalyticsEnabled = false;
  std::string Tier;
  // Mode names what the files say; true while nginx has not loaded it.
  bool ModePending = false;
  static constexpr auto jsonFields() {
    using W = WAFOverview;
    return std::tuple{json::field("available", &W::Available),
                      json::field("enabled", &W::Enabled),
                      json::field("mode", &W::Mode),
                      json::field("crsAvailable", &W::CRSAvailable),
                      json::field("crsConfigured", &W::CRSConfigured),
                      json::field("crsVersion", &W::CRSVersion, json::OmitEmpty),
                      json::field("crsRulesCount", &W::CRSRulesCount, json::OmitEmpty),
                      json::field("auditAnalyticsEnabled", &W::AuditAnalyticsEnabled),
                      json::field("tier", &W::Tier),
                      json::field("modePending", &W::ModePending, json::OmitEmpty)};
  }
};

struct GeoOverview {
  bool Available = false;
  bool Active = false;
  std::string Provider;
  std::string Source;
  static constexpr auto jsonFields() {
    using G = GeoOverview;
    return std::tuple{json::field("available", &G::Available), json::field("active", &G::Active),
                      json::field("provider", &G::Provider), json::field("source", &G::Source)};
  }
};

struct UpstreamsOverview {
  // Several counters share one declaration; each still needs its own entry in jsonFields.
  int64_t Groups = 0, Peers = 0, Down = 0, Degraded = 0, Busy = 0, Fails = 0;
  static constexpr auto jsonFields() {
    using U = UpstreamsOverview;
    return std::tuple{json::field("groups", &U::Groups), json::field("peers", &U::Peers),
                      json::field("down", &U::Down),     json::field("degraded", &U::Degraded),
                      json::field("busy", &U::Busy),     json::field("fails", &U::Fails)};
  }
};

struct CacheOverview {
  int64_t Zones = 0, Hit = 0, Miss = 0, Expired = 0, Dynamic = 0;
  static constexpr auto jsonFields() {
    using C = CacheOverview;
    return std::tuple{json::field("zones", &C::Zones), json::field("hit", &C::Hit), json::field("miss", &C::Miss),
                      json::field("expired", &C::Expired), json::field("dynamic", &C::Dynamic)};
  }
};

struct LimitsOverview {
  int64_t LimitReqRejected = 0, LimitConnRejected = 0;
  static constexpr auto jsonFields() {
    using L = LimitsOverview;
    return std::tuple{json::field("limitReqRejected", &L::LimitReqRejected),
                      json::field("limitConnRejected", &L::LimitConnRejected)};
  }
};

struct LogSourceOverview {
  bool Enabled = false;
  std::string Tier;
  std::string Path;
  bool Exists = false;
  int64_t SizeBytes = 0;
  int64_t EventsAnalyzed = 0;
  static constexpr auto jsonFields() {
    using L = LogSourceOverview;
    return std::tuple{json::field("enabled", &L::Enabled),     json::field("tier", &L::Tier),
                      json::field("path", &L::Path),           json::field("exists", &L::Exists),
                      json::field("sizeBytes", &L::SizeBytes), json::field("eventsAnalyzed", &L::EventsAnalyzed)};
  }
};

struct LogAnalyticsOverview {
  LogSourceOverview NginxAccess;
  LogSourceOverview WAFAudit;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("nginxAccess", &LogAnalyticsOverview::NginxAccess),
                      json::field("wafAudit", &LogAnalyticsOverview::WAFAudit)};
  }
};

struct ExternalCompatibility {
  bool StatusTreeAdapter = false;
  bool Claimed100Percent = false;
  // A fixed default, written in every document unless it is replaced.
  std::string Note = "Read-only compatibility-style status tree; not dynamic config API.";
  static constexpr auto jsonFields() {
    using E = ExternalCompatibility;
    return std::tuple{json::field("statusTreeAdapter", &E::StatusTreeAdapter),
                      json::field("claimed100Percent", &E::Claimed100Percent), json::field("note", &E::Note)};
  }
};

struct Overview {
  std::string Schema = "quorix.gatewarden.overview.v1";
  ProductInfo Product;
  AgentInfo Agent;
  NginxOverview Nginx;
  // Written under the key "nginxStubStatus" and left out entirely while disengaged.
  std::optional<NginxStubStatus> StubStatus;  // only when nginx.stubStatusUrl is set
  WAFOverview WAF;
  GeoOverview GeoIP;
  UpstreamsOverview Upstreams;
  CacheOverview Cache;
  LimitsOverview Limits;
  LogAnalyticsOverview LogAnalytics;
  // Fill through alertsOrNull, as with Health::alerts.
  std::optional<std::vector<Alert>> Alerts;
  // The type is qualified because the member uses the same name as the type.
  model::ExternalCompatibility ExternalCompatibility;
  static constexpr auto jsonFields() {
    using O = Overview;
    return std::tuple{json::field("schema", &O::Schema),
                      json::field("product", &O::Product),
                      json::field("agent", &O::Agent),
                      json::field("nginx", &O::Nginx),
                      json::field("nginxStubStatus", &O::StubStatus, json::OmitEmpty),
                      json::field("waf", &O::WAF),
                      json::field("geoip", &O::GeoIP),
                      json::field("upstreams", &O::Upstreams),
                      json::field("cache", &O::Cache),
                      json::field("limits", &O::Limits),
                      json::field("logAnalytics", &O::LogAnalytics),
                      json::field("alerts", &O::Alerts),
                      json::field("externalCompatibility", &O::ExternalCompatibility)};
  }
};

}  // namespace gatewarden::model
