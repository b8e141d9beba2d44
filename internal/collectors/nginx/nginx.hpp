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
#include "internal/collectors/nginx/telemetry.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::nginx {

inline constexpr const char* kTelemetrySchema = "quorix.gatewarden.nginx.telemetry.v1";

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
