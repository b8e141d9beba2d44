/*
 * Builds one access event from a decoded nginx JSON log object, and names the class of a response
 * status. nginxEvent reads most fields as the first present of several key spellings and works out
 * the client address with accessClientAddr. It then looks that address up through the request's
 * GeoIP cache and, last, moves the whole object into raw.
 */
#include "internal/collectors/logs/access.hpp"

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/traffic.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/ip.hpp"

namespace gatewarden::logs {

const char* statusClass(int64_t status) {
  // kNames is indexed by what statusClassIndex returns, so its order must stay "1xx" first through
  // "5xx" last; a negative index, as for status 0, gives kStatusOther.
  static constexpr const char* kNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  const int i = statusClassIndex(status);
  return i < 0 ? kStatusOther : kNames[i];
}

std::string accessClientAddr(const json::Object& o) {
  std::string addr = util::FirstText(o, {"remote_addr", "remoteAddr", "client_ip", "clientIP"});
  // The real-IP keys are read only when none of the first four gives text, so remoteAddr and
  // realIP can come out the same.
  if (addr.empty()) addr = util::FirstText(o, {"realip", "realip_remote_addr", "real_ip"});
  return util::CanonicalIP(addr);
}

NginxAccessEvent nginxEvent(const util::Context& ctx, json::Value obj, geoip::GeoCache& cache,
                            const config::GeoIPConfig& geo) {
  NginxAccessEvent e;
  const json::Object& o = obj.as_object();
  auto get = [&](std::string_view k) { return o.find(k); };
  e.timestamp = util::FirstText(o, {"ts", "time", "timestamp"});
  e.msec = util::AnyToText(get("msec"));
  e.requestID = util::FirstText(o, {"request_id", "requestId"});
  e.serverName = util::FirstText(o, {"server_name", "serverName"});
  e.host = util::AnyToText(get("host"));
  e.remoteAddr = accessClientAddr(o);
  e.realIP = util::CanonicalIP(util::FirstText(o, {"realip", "realip_remote_addr", "real_ip"}));
  e.method = util::FirstText(o, {"method", "request_method"});
  e.scheme = util::AnyToText(get("scheme"));
  e.protocol = util::AnyToText(get("protocol"));
  e.uri = util::AnyToText(get("uri"));
  e.requestURI = util::FirstText(o, {"request_uri", "requestURI"});
  // A missing status stays 0, which statusClass counts as "other".
  if (const json::Value* v = get("status")) e.status = util::AnyToInt64(*v);
  if (const json::Value* v = get("request_length")) e.requestLength = util::AnyToInt64(*v);
  if (const json::Value* v = get("bytes_sent")) e.bytesSent = util::AnyToInt64(*v);
  if (const json::Value* v = get("body_bytes_sent")) e.bodyBytesSent = util::AnyToInt64(*v);
  e.requestTime = util::AnyToFloat64(get("request_time"));
  e.upstreamAddr = util::AnyToText(get("upstream_addr"));
  e.upstreamStatus = util::AnyToText(get("upstream_status"));
  e.upstreamResponseTime = util::AnyToText(get("upstream_response_time"));
  e.upstreamCacheStatus = util::AnyToText(get("upstream_cache_status"));
  e.userAgent = util::AnyToText(get("user_agent"));
  e.referer = util::AnyToText(get("referer"));
  e.locationName = util::AnyToText(get("location_name"));
  e.policyName = util::AnyToText(get("policy_name"));
  e.upstreamName = util::AnyToText(get("upstream_name"));
  e.siteName = util::AnyToText(get("site_name"));
  e.routeName = util::AnyToText(get("route_name"));
  e.requestBodySampled = util::AnyToText(get("request_body_sampled"));
  // The lookup uses remoteAddr, so it must run after that field is set.
  e.geo = geoip::lookup(ctx, e.remoteAddr, cache, geo);
  // The move comes last because o and get refer into obj; moving it earlier would leave them
  // reading a moved-from value.
  e.raw = std::move(obj);
  return e;
}

}  // namespace gatewarden::logs
