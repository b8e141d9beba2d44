// One access log object, decoded from arbitrary text, turned into an event
// and written as JSON: never fails, and the event always writes (no number
// the writer refuses). GeoIP is switched off, so no tool runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/access.hpp"
#include "internal/config/config.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = gatewarden::json;
  namespace geoip = gatewarden::geoip;
  namespace logs = gatewarden::logs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  if (r.err || !r.value.is_object()) return 0;
  static const gatewarden::config::GeoIPConfig geo = [] {
    gatewarden::config::GeoIPConfig c;
    c.Enabled = "false";
    return c;
  }();
  static const gatewarden::util::Context ctx = gatewarden::util::Context::Background();
  geoip::GeoCache cache;
  logs::NginxAccessEvent e = logs::nginxEvent(ctx, std::move(r.value), cache, geo);
  if (!json::Encode(e)) __builtin_trap();
  return 0;
}
