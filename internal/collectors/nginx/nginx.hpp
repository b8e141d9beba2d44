#pragma once
// NGINX telemetry: the GateWarden telemetry module's document summarised into
// fixed records, plus the two alternative views the edge offers (the status
// tree and nginx's native Prometheus text). Nothing is cached: every call
// fetches afresh, bound to the caller's context.
//
// Numbers of the fetched documents are kept as their literal text, so every
// value passed through (http, metric_zones, raw) is written back exactly as
// nginx wrote it; object keys come out in ascending byte order.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collectors/nginx/stub_status.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::nginx {

inline constexpr const char* kTelemetrySchema = "quorix.gatewarden.nginx.telemetry.v1";

// ---- coercions shared by every reader of the telemetry document ----

// Object view: an object is used as it is; any other value (null, absent,
// array, scalar) reads as an empty object.
const json::Object& objectView(const json::Value& v);
// The object view of obj[key].
const json::Object& objectView(const json::Object& obj, std::string_view key);
// Count: obj[key] as a signed 64-bit integer (numbers cut toward zero,
// strings give their leading integer); missing, null, bool, object or array
// read 0.
int64_t count(const json::Object& obj, std::string_view key);
// Text of a value: a string as it is, a number as its literal text, a bool as
// true/false; null, arrays and objects give "".
std::string text(const json::Value& v);
// Text of obj[key]; "" when missing.
std::string text(const json::Object& obj, std::string_view key);

// ---- summaries ----

struct UpstreamsSummary {
  int64_t Groups = 0;
  int64_t Peers = 0;
  int64_t Down = 0;
  int64_t Degraded = 0;
  int64_t Busy = 0;
  int64_t Fails = 0;
  int64_t Requests = 0;
  int64_t FiveXX = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("Groups", &UpstreamsSummary::Groups),
                      json::field("Peers", &UpstreamsSummary::Peers),
                      json::field("Down", &UpstreamsSummary::Down),
                      json::field("Degraded", &UpstreamsSummary::Degraded),
                      json::field("Busy", &UpstreamsSummary::Busy),
                      json::field("Fails", &UpstreamsSummary::Fails),
                      json::field("Requests", &UpstreamsSummary::Requests),
                      json::field("5xx", &UpstreamsSummary::FiveXX)};
  }
  friend bool operator==(const UpstreamsSummary&, const UpstreamsSummary&) = default;
};

struct CacheSummary {
  int64_t Zones = 0;
  int64_t Hit = 0;
  int64_t Miss = 0;
  int64_t Bypass = 0;
  int64_t Expired = 0;
  int64_t Stale = 0;
  int64_t Updating = 0;
  int64_t Revalidated = 0;
  int64_t Dynamic = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("Zones", &CacheSummary::Zones),
                      json::field("Hit", &CacheSummary::Hit),
                      json::field("Miss", &CacheSummary::Miss),
                      json::field("Bypass", &CacheSummary::Bypass),
                      json::field("Expired", &CacheSummary::Expired),
                      json::field("Stale", &CacheSummary::Stale),
                      json::field("Updating", &CacheSummary::Updating),
                      json::field("Revalidated", &CacheSummary::Revalidated),
                      json::field("Dynamic", &CacheSummary::Dynamic)};
  }
  friend bool operator==(const CacheSummary&, const CacheSummary&) = default;
};

struct LimitsSummary {
  int64_t LimitReqRejected = 0;
  int64_t LimitConnRejected = 0;
  std::map<std::string, int64_t> LimitReqZones;   // zone name -> rejected; {} when none
  std::map<std::string, int64_t> LimitConnZones;  // zone name -> rejected; {} when none

  static constexpr auto jsonFields() {
    return std::tuple{json::field("limitReqRejected", &LimitsSummary::LimitReqRejected),
                      json::field("limitConnRejected", &LimitsSummary::LimitConnRejected),
                      json::field("limitReqZones", &LimitsSummary::LimitReqZones),
                      json::field("limitConnZones", &LimitsSummary::LimitConnZones)};
  }
  friend bool operator==(const LimitsSummary&, const LimitsSummary&) = default;
};

// Counts of the keys "1xx" .. "5xx" of obj.
model::ResponseClasses responses(const json::Object& obj);
// Upstream groups and their peers (obj: the document's "upstreams").
UpstreamsSummary sumUp(const json::Object& upstreams);
// Cache zones and the upper-case status totals (obj: the document's "cache").
CacheSummary sumCache(const json::Object& cache);
// Rejections per limit_req / limit_conn zone (obj: the document's "limits").
LimitsSummary sumLimits(const json::Object& limits);

// ---- the live telemetry record ----

struct ModuleInfo {
  std::string Name;
  std::string Version;
  std::string NginxVersion;
  std::string Build;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &ModuleInfo::Name, json::OmitEmpty),
                      json::field("version", &ModuleInfo::Version, json::OmitEmpty),
                      json::field("nginxVersion", &ModuleInfo::NginxVersion, json::OmitEmpty),
                      json::field("build", &ModuleInfo::Build, json::OmitEmpty)};
  }
};

struct Connections {
  std::string Source;
  std::string Fidelity;
  int64_t ActiveRequests = 0;
  int64_t RequestsTotal = 0;
  int64_t CompletedRequestsTotal = 0;
  model::ResponseClasses Responses;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("source", &Connections::Source, json::OmitEmpty),
                      json::field("fidelity", &Connections::Fidelity, json::OmitEmpty),
                      json::field("activeRequests", &Connections::ActiveRequests),
                      json::field("requestsTotal", &Connections::RequestsTotal),
                      json::field("completedRequestsTotal", &Connections::CompletedRequestsTotal),
                      json::field("responses", &Connections::Responses),
                      json::field("bytesIn", &Connections::BytesIn),
                      json::field("bytesOut", &Connections::BytesOut)};
  }
};

struct Live {
  std::string Schema;
  bool Available = false;
  std::string SourceURL;
  ModuleInfo Module;
  nginx::Connections Connections;
  UpstreamsSummary Upstreams;
  CacheSummary Cache;
  LimitsSummary Limits;
  json::Object Raw;  // the whole decoded document
  std::vector<model::ErrorItem> Errors;
  // Not written: true when the document was a JSON object (even {}), false
  // for a null document or a failed collection. Tells the raw view's {}
  // apart from its null.
  bool RawIsObject = false;

  // The document's "http" and "metric_zones" as sent; null when absent.
  // Views into Raw, not copies: a large document is held once (and a part
  // moved out of Raw reads as null here afterwards).
  const json::Value& HTTP() const;
  const json::Value& MetricZones() const;

  // The record as compact JSON text ("" if it cannot be encoded).
  std::string String() const;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("schema", &Live::Schema, json::OmitEmpty),
                      json::field("available", &Live::Available),
                      json::field("sourceUrl", &Live::SourceURL),
                      json::field("module", &Live::Module),
                      json::field("connections", &Live::Connections),
                      json::field("http", &Live::HTTP, json::OmitEmpty),
                      json::field("upstreamsSummary", &Live::Upstreams),
                      json::field("cacheSummary", &Live::Cache),
                      json::field("limitsSummary", &Live::Limits),
                      json::field("metricZones", &Live::MetricZones, json::OmitEmpty),
                      json::field("raw", &Live::Raw, json::OmitEmpty),
                      json::field("errors", &Live::Errors, json::OmitEmpty)};
  }
};

// ---- the status tree and the Prometheus text ----

struct StatusTree {
  bool Available = false;
  std::string SourceURL;
  std::string Version;
  std::string NginxVersion;
  int64_t Generation = 0;
  json::Object Raw;  // the whole decoded tree
  std::vector<model::ErrorItem> Errors;
  bool RawIsObject = false;  // not written; as in Live

  static constexpr auto jsonFields() {
    return std::tuple{json::field("available", &StatusTree::Available),
                      json::field("sourceUrl", &StatusTree::SourceURL),
                      json::field("version", &StatusTree::Version, json::OmitEmpty),
                      json::field("nginxVersion", &StatusTree::NginxVersion, json::OmitEmpty),
                      json::field("generation", &StatusTree::Generation, json::OmitEmpty),
                      json::field("raw", &StatusTree::Raw, json::OmitEmpty),
                      json::field("errors", &StatusTree::Errors, json::OmitEmpty)};
  }
};

// Never written as JSON; the metrics route parses Text on demand.
struct PrometheusScrape {
  bool Available = false;
  std::string SourceURL;
  // The body byte for byte; empty on failure. A body cut at the fetch's size
  // cap ends at its last complete line (the cut line is dropped, and Errors
  // reports the cut).
  std::string Text;
  std::vector<model::ErrorItem> Errors;
};

// Built per request from a copy of the nginx settings; keeps nothing between
// calls, so one value may serve concurrent calls.
class Collector {
 public:
  explicit Collector(config::NginxConfig cfg) : cfg_(std::move(cfg)) {}

  // Fetches and summarises the telemetry document (no request at all when
  // the collector is disabled). Never fails: problems land in Errors.
  Live CollectLive(const util::Context& ctx) const;
  // Fetches the status tree, whatever Enabled says.
  StatusTree CollectStatusTree(const util::Context& ctx) const;
  // Fetches the Prometheus text, whatever Enabled says; not parsed here.
  PrometheusScrape CollectPrometheus(const util::Context& ctx) const;
  // Fetches and parses the stub_status page (no request when its URL is
  // empty or the collector is disabled).
  StubStatus CollectStubStatus(const util::Context& ctx) const;
  // The first three make no request when their URL is "off"
  // (config::SourceOff): the record's one error says "not configured".

  const config::NginxConfig& config() const { return cfg_; }

 private:
  config::NginxConfig cfg_;
};

Collector New(const config::NginxConfig& cfg);

// Fills the summary part of a live record from a decoded document (steps
// after a successful fetch; doc must be an object or null). The document is
// moved into live.Raw, never copied.
void fillLive(Live& live, json::Value doc);

// A Prometheus body cut at the fetch's size cap ends inside a line whose
// rest is missing (a value cut short still reads as a number): the text up
// to its last line feed, and the error item reporting the cut.
model::ErrorItem dropCutLine(std::string& text);

}  // namespace gatewarden::nginx
