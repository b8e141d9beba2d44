// Arbitrary lines matched against nginx's combined format and a custom
// format with upstream lists and variables next to each other: match and
// decode agree, a decoded line becomes an event, and the event always writes.
// GeoIP is switched off, so no tool runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/config/config.hpp"
#include "internal/json/encode.hpp"
#include "internal/util/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = gatewarden::json;
  namespace geoip = gatewarden::geoip;
  namespace logs = gatewarden::logs;
  static const logs::AccessFormat formats[] = {
      logs::compileAccessFormat("combined"),
      logs::compileAccessFormat(
          "'$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent ' "
          "'\"$http_referer\" \"$http_user_agent\" $request_time $upstream_addr ' "
          "'$upstream_status $upstream_response_time $upstream_cache_status $host $request_id'"),
      logs::compileAccessFormat("$scheme://$host$request_uri $status$body_bytes_sent|$msec|$time_iso8601"),
  };
  static const gatewarden::config::GeoIPConfig geo = [] {
    gatewarden::config::GeoIPConfig c;
    c.Enabled = "false";
    return c;
  }();
  static const gatewarden::util::Context ctx = gatewarden::util::Context::Background();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const logs::AccessFormat& f : formats) {
    if (!f.matcher) __builtin_trap();
    logs::AccessLine l;
    const bool matched = f.matcher->match(line, l);
    json::Value v;
    if (f.matcher->decode(line, v) != matched) __builtin_trap();
    if (!matched) continue;
    geoip::GeoCache cache;
    logs::NginxAccessEvent e = logs::nginxEvent(ctx, std::move(v), cache, geo);
    if (!json::Encode(e)) __builtin_trap();
  }
  return 0;
}
