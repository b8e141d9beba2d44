#include "internal/collectors/logs/access.hpp"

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
  std::string addr = firstStr(o, {"remote_addr", "remoteAddr", "client_ip", "clientIP"});
  if (addr.empty()) addr = firstStr(o, {"realip", "realip_remote_addr", "real_ip"});
  return addr;
}

NginxAccessEvent nginxEvent(const util::Context& ctx, json::Value obj, GeoCache& cache,
                            const config::GeoIPConfig& geo) {
  NginxAccessEvent e;
  const json::Object& o = obj.as_object();
  auto get = [&](std::string_view k) { return o.find(k); };
  e.timestamp = firstStr(o, {"ts", "time", "timestamp"});
  e.msec = str(get("msec"));
  e.requestID = firstStr(o, {"request_id", "requestId"});
  e.serverName = firstStr(o, {"server_name", "serverName"});
  e.host = str(get("host"));
  e.remoteAddr = accessClientAddr(o);
  e.realIP = firstStr(o, {"realip", "realip_remote_addr", "real_ip"});
  e.method = firstStr(o, {"method", "request_method"});
  e.scheme = str(get("scheme"));
  e.protocol = str(get("protocol"));
  e.uri = str(get("uri"));
  e.requestURI = firstStr(o, {"request_uri", "requestURI"});
  if (const json::Value* v = get("status")) e.status = util::AnyToInt64(*v);
  if (const json::Value* v = get("request_length")) e.requestLength = util::AnyToInt64(*v);
  if (const json::Value* v = get("bytes_sent")) e.bytesSent = util::AnyToInt64(*v);
  if (const json::Value* v = get("body_bytes_sent")) e.bodyBytesSent = util::AnyToInt64(*v);
  e.requestTime = f64(get("request_time"));
  e.upstreamAddr = str(get("upstream_addr"));
  e.upstreamStatus = str(get("upstream_status"));
  e.upstreamResponseTime = str(get("upstream_response_time"));
  e.upstreamCacheStatus = str(get("upstream_cache_status"));
  e.userAgent = str(get("user_agent"));
  e.referer = str(get("referer"));
  e.locationName = str(get("location_name"));
  e.policyName = str(get("policy_name"));
  e.upstreamName = str(get("upstream_name"));
  e.siteName = str(get("site_name"));
  e.routeName = str(get("route_name"));
  e.requestBodySampled = str(get("request_body_sampled"));
  e.geo = lookup(ctx, e.remoteAddr, cache, geo);
  e.raw = std::move(obj);
  return e;
}

}  // namespace gatewarden::logs
