#include "internal/collectors/logs/access.hpp"

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/json/value_text.hpp"
#include "internal/util/convert.hpp"

namespace gatewarden::logs {

const char* statusClass(int64_t status) {
  if (status >= 100 && status <= 199) return "1xx";
  if (status < 300) return "2xx";
  if (status < 400) return "3xx";
  if (status < 500) return "4xx";
  return "5xx";
}

std::string accessClientAddr(const json::Object& o) {
  std::string addr = json::FirstText(o, {"remote_addr", "remoteAddr", "client_ip", "clientIP"});
  if (addr.empty()) addr = json::FirstText(o, {"realip", "realip_remote_addr", "real_ip"});
  return addr;
}

NginxAccessEvent nginxEvent(const util::Context& ctx, json::Value obj, geoip::GeoCache& cache,
                            const config::GeoIPConfig& geo) {
  NginxAccessEvent e;
  const json::Object& o = obj.as_object();
  auto get = [&](std::string_view k) { return o.find(k); };
  e.timestamp = json::FirstText(o, {"ts", "time", "timestamp"});
  e.msec = json::Text(get("msec"));
  e.requestID = json::FirstText(o, {"request_id", "requestId"});
  e.serverName = json::FirstText(o, {"server_name", "serverName"});
  e.host = json::Text(get("host"));
  e.remoteAddr = accessClientAddr(o);
  e.realIP = json::FirstText(o, {"realip", "realip_remote_addr", "real_ip"});
  e.method = json::FirstText(o, {"method", "request_method"});
  e.scheme = json::Text(get("scheme"));
  e.protocol = json::Text(get("protocol"));
  e.uri = json::Text(get("uri"));
  e.requestURI = json::FirstText(o, {"request_uri", "requestURI"});
  if (const json::Value* v = get("status")) e.status = util::AnyToInt64(*v);
  if (const json::Value* v = get("request_length")) e.requestLength = util::AnyToInt64(*v);
  if (const json::Value* v = get("bytes_sent")) e.bytesSent = util::AnyToInt64(*v);
  if (const json::Value* v = get("body_bytes_sent")) e.bodyBytesSent = util::AnyToInt64(*v);
  e.requestTime = json::Float(get("request_time"));
  e.upstreamAddr = json::Text(get("upstream_addr"));
  e.upstreamStatus = json::Text(get("upstream_status"));
  e.upstreamResponseTime = json::Text(get("upstream_response_time"));
  e.upstreamCacheStatus = json::Text(get("upstream_cache_status"));
  e.userAgent = json::Text(get("user_agent"));
  e.referer = json::Text(get("referer"));
  e.locationName = json::Text(get("location_name"));
  e.policyName = json::Text(get("policy_name"));
  e.upstreamName = json::Text(get("upstream_name"));
  e.siteName = json::Text(get("site_name"));
  e.routeName = json::Text(get("route_name"));
  e.requestBodySampled = json::Text(get("request_body_sampled"));
  e.geo = geoip::lookup(ctx, e.remoteAddr, cache, geo);
  e.raw = std::move(obj);
  return e;
}

}  // namespace gatewarden::logs
