#include "internal/api/handlers_waf.hpp"

#include "internal/httpd/write_json.hpp"
#include "internal/snapshot/shared_runs.hpp"

namespace gatewarden::server {

void wafStatus(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, *snapshot::wafStatusShared(app.Config, r.ctx));
}

void wafSummary(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, snapshot::wafStatusShared(app.Config, r.ctx)->Summary());
}

}  // namespace gatewarden::server
