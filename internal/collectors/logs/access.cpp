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
  e.Timestamp = firstStr(o, {"ts", "time", "timestamp"});
  e.Msec = str(get("msec"));
  e.RequestID = firstStr(o, {"request_id", "requestId"});
  e.ServerName = firstStr(o, {"server_name", "serverName"});
  e.Host = str(get("host"));
  e.RemoteAddr = accessClientAddr(o);
  e.RealIP = firstStr(o, {"realip", "realip_remote_addr", "real_ip"});
  e.Method = firstStr(o, {"method", "request_method"});
  e.Scheme = str(get("scheme"));
  e.Protocol = str(get("protocol"));
  e.URI = str(get("uri"));
  e.RequestURI = firstStr(o, {"request_uri", "requestURI"});
  if (const json::Value* v = get("status")) e.Status = util::AnyToInt64(*v);
  if (const json::Value* v = get("request_length")) e.RequestLength = util::AnyToInt64(*v);
  if (const json::Value* v = get("bytes_sent")) e.BytesSent = util::AnyToInt64(*v);
  if (const json::Value* v = get("body_bytes_sent")) e.BodyBytesSent = util::AnyToInt64(*v);
  e.RequestTime = f64(get("request_time"));
  e.UpstreamAddr = str(get("upstream_addr"));
  e.UpstreamStatus = str(get("upstream_status"));
  e.UpstreamResponseTime = str(get("upstream_response_time"));
  e.UpstreamCacheStatus = str(get("upstream_cache_status"));
  e.UserAgent = str(get("user_agent"));
  e.Referer = str(get("referer"));
  e.LocationName = str(get("location_name"));
  e.PolicyName = str(get("policy_name"));
  e.UpstreamName = str(get("upstream_name"));
  e.SiteName = str(get("site_name"));
  e.RouteName = str(get("route_name"));
  e.RequestBodySampled = str(get("request_body_sampled"));
  e.Geo = lookup(ctx, e.RemoteAddr, cache, geo);
  e.Raw = std::move(obj);
  return e;
}

}  // namespace gatewarden::logs
