#include "internal/api/handlers_geo.hpp"

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/httpd/write_json.hpp"

namespace gatewarden::api {

void serveGeoStatus(const App& app, const Request&, Response& w) {
  writeJSON(w, 200, geoip::New(app.Config.GeoIP).Collect());
}

void serveGeoLookup(const App& app, const Request& r, Response& w) {
  // The address is used as sent: blanks around it make it invalid rather
  // than being trimmed away.
  std::string ip = r.Query("ip");
  if (ip.empty()) ip = "127.0.0.1";
  writeJSON(w, 200, geoip::New(app.Config.GeoIP).Lookup(r.ctx, ip));
}

void serveGeoSummary(const App& app, const Request&, Response& w) {
  writeJSON(w, 200, geoip::New(app.Config.GeoIP).Collect().Summary());
}

}  // namespace gatewarden::api
