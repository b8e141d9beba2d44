#pragma once
// The nginx JSON access log: one event per logged request, and the page and
// summary documents built from the newest events of the window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

inline constexpr const char* kNginxPageSchema = "quorix.gatewarden.logs.nginx.page.v1";
inline constexpr const char* kNginxSummarySchema = "quorix.gatewarden.logs.nginx.summary.v1";

// Entries of the summary's top lists.
inline constexpr int64_t kNginxTopN = 10;
// The number of newest events a summary reads when neither the request nor
// RecentLimit gives one (the page size cap still applies).
inline constexpr int64_t kSummaryFallbackLimit = 200;

struct NginxAccessEvent {
  std::string timestamp;
  std::string msec;
  std::string requestID;
  std::string serverName;
  std::string host;
  std::string remoteAddr;
  std::string realIP;
  std::string method;
  std::string scheme;
  std::string protocol;
  std::string uri;
  std::string requestURI;
  int64_t status = 0;
  int64_t requestLength = 0;
  int64_t bytesSent = 0;
  int64_t bodyBytesSent = 0;
  double requestTime = 0;
  std::string upstreamAddr;
  std::string upstreamStatus;
  std::string upstreamResponseTime;
  std::string upstreamCacheStatus;
  std::string userAgent;
  std::string referer;
  std::string locationName;
  std::string policyName;
  std::string upstreamName;
  std::string siteName;
  std::string routeName;
  std::string requestBodySampled;
  geoip::GeoLite geo;
  json::Value raw;  // the whole decoded object

  static constexpr auto jsonFields() {
    using E = NginxAccessEvent;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("ts", &E::timestamp, o),
                      json::field("msec", &E::msec, o),
                      json::field("request_id", &E::requestID, o),
                      json::field("server_name", &E::serverName, o),
                      json::field("host", &E::host, o),
                      json::field("remote_addr", &E::remoteAddr, o),
                      json::field("realip", &E::realIP, o),
                      json::field("method", &E::method, o),
                      json::field("scheme", &E::scheme, o),
                      json::field("protocol", &E::protocol, o),
                      json::field("uri", &E::uri, o),
                      json::field("request_uri", &E::requestURI, o),
                      json::field("status", &E::status),
                      json::field("request_length", &E::requestLength, o),
                      json::field("bytes_sent", &E::bytesSent, o),
                      json::field("body_bytes_sent", &E::bodyBytesSent, o),
                      json::field("request_time", &E::requestTime, o),
                      json::field("upstream_addr", &E::upstreamAddr, o),
                      json::field("upstream_status", &E::upstreamStatus, o),
                      json::field("upstream_response_time", &E::upstreamResponseTime, o),
                      json::field("upstream_cache_status", &E::upstreamCacheStatus, o),
                      json::field("user_agent", &E::userAgent, o),
                      json::field("referer", &E::referer, o),
                      json::field("location_name", &E::locationName, o),
                      json::field("policy_name", &E::policyName, o),
                      json::field("upstream_name", &E::upstreamName, o),
                      json::field("site_name", &E::siteName, o),
                      json::field("route_name", &E::routeName, o),
                      json::field("request_body_sampled", &E::requestBodySampled, o),
                      json::field("geoip", &E::geo),
                      json::field("raw", &E::raw)};
  }
};

// The client address of an access log object: the first present of
// remote_addr, remoteAddr, client_ip, clientIP; when that is empty, the first
// present of realip, realip_remote_addr, real_ip. An address comes out in
// its canonical text (util::CanonicalIP), other text as it is.
std::string accessClientAddr(const json::Object& o);

// One access log object as an event, enriched through the request's GeoIP
// cache. Never fails. The object is moved into raw.
NginxAccessEvent nginxEvent(const util::Context& ctx, json::Value obj, geoip::GeoCache& cache,
                            const config::GeoIPConfig& geo);

struct NginxAccessPage {
  std::string schema = kNginxPageSchema;
  FileStatus file;
  int64_t count = 0;
  PageInfo page;
  std::optional<std::vector<NginxAccessEvent>> events;  // null: the log was not read
  // Logs in an nginx text format: the lines of the window that do not match
  // the format (skipped, never events). Left out for the JSON log.
  std::optional<int64_t> unmatchedLines;

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using P = NginxAccessPage;
    return std::tuple{json::field("schema", &P::schema), json::field("file", &P::file),
                      json::field("count", &P::count), json::field("page", &P::page),
                      json::field("events", &P::events),
                      json::field("unmatchedLines", &P::unmatchedLines, json::OmitEmpty),
                      json::field("range", &P::range, json::OmitEmpty),
                      json::field("coverage", &P::coverage, json::OmitEmpty)};
  }
};

struct NginxAccessSummary {
  std::string schema = kNginxSummarySchema;
  FileStatus file;
  int64_t eventsAnalyzed = 0;
  std::map<std::string, int64_t> statusClasses;
  std::map<std::string, int64_t> methods;
  std::map<std::string, int64_t> cacheStatuses;
  std::map<std::string, int64_t> countries;
  std::map<std::string, int64_t> asn;
  std::vector<TopItem> topIps;
  std::vector<TopItem> topUserAgents;
  int64_t slowRequests = 0;
  int64_t upstreamErrors = 0;
  std::vector<NginxAccessEvent> recent;  // only when asked for
  // Logs in an nginx text format: the lines read for these events that do
  // not match the format. Left out for the JSON log.
  std::optional<int64_t> unmatchedLines;

  // A ranged read: the range asked for and what was read for it.
  std::optional<RangeEcho> range;
  std::optional<RangeCoverage> coverage;

  static constexpr auto jsonFields() {
    using S = NginxAccessSummary;
    return std::tuple{json::field("schema", &S::schema),
                      json::field("file", &S::file),
                      json::field("eventsAnalyzed", &S::eventsAnalyzed),
                      json::field("statusClasses", &S::statusClasses),
                      json::field("methods", &S::methods),
                      json::field("cacheStatuses", &S::cacheStatuses),
                      json::field("countries", &S::countries),
                      json::field("asn", &S::asn),
                      json::field("topIps", &S::topIps),
                      json::field("topUserAgents", &S::topUserAgents),
                      json::field("slowRequests", &S::slowRequests),
                      json::field("upstreamErrors", &S::upstreamErrors),
                      json::field("recent", &S::recent, json::OmitEmpty),
                      json::field("unmatchedLines", &S::unmatchedLines, json::OmitEmpty),
                      json::field("range", &S::range, json::OmitEmpty),
                      json::field("coverage", &S::coverage, json::OmitEmpty)};
  }
};

struct AccessFormat;

// The access log's format: the compiled setting, or with "auto" what nginx
// -T says (only for a log that is read).
AccessFormat accessFormatOf(const util::Context& ctx, const config::LogAnalyticsConfig& cfg);

// The status of a log whose format setting is unusable: the setting's error
// is an error item of the file, and the log is not read.
FileStatus unusableAccessFormat(const config::LogAnalyticsConfig& cfg, const AccessFormat& f);

// The status class key of a response status: "1xx" .. "5xx" for 100-599,
// "other" (kStatusOther) for anything else: 0 for a request nginx never
// answered, and what no HTTP response has.
const char* statusClass(int64_t status);

}  // namespace gatewarden::logs
