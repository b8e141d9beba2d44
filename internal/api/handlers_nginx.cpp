/*
 * Serves nginx telemetry as JSON: the live record, the status tree, stub_status, parsed Prometheus
 * metrics, and per-area views split out of the live document. Each handler builds a fresh
 * collector from Config.Nginx and collects for that request alone. The split views move subtrees
 * out of the decoded Raw object with take rather than copying them, and the raw debug routes first
 * pass through rawAllowed, which writes the 403 itself.
 */
#include "internal/api/handlers_nginx.hpp"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/promtext/promtext.hpp"
#include "internal/json/any.hpp"
#include "internal/model/model.hpp"
#include "internal/httpd/write_json.hpp"

namespace gatewarden::api {

namespace {

using Doc = std::map<std::string, json::Any>;

// A new collector on every call means no state carries between requests.
nginx::Collector collector(const App& app) { return nginx::New(app.Config.Nginx); }

// Moves doc[key] out of a decoded document (no copy), leaving null there;
// null when absent.
json::Value take(json::Object& doc, std::string_view key) {
  json::Value* v = doc.find(key);
  // The key is left holding null, so a second take of the same key returns null.
  return v ? std::exchange(*v, json::Value()) : json::Value();
}

// The metrics document: the parse result, and the scrape's errors (a failed
// fetch, a body cut at the size limit) under "errors" as in the sibling
// documents, left out when there are none.
struct MetricsDoc {
  promtext::ParseResult Parsed;
  std::vector<model::ErrorItem> Errors;

  static constexpr auto jsonFields() {
    // embed writes the parse result's own fields at the top level beside "errors".
    return std::tuple{json::embed(&MetricsDoc::Parsed), json::field("errors", &MetricsDoc::Errors, json::OmitEmpty)};
  }
};

bool rawAllowed(const App& app, Response& w) {
  // On false, the 403 has already been written and the caller must return at once.
  if (app.Config.Server.EnableDebugRaw) return true;
  writeError(w, 403, "raw debug endpoints are disabled");
  return false;
}

}  // namespace

void serveNginxLive(const App& app, const Request& r, Response& w) {
  // Holding the record through a shared pointer to const lets it be handed to the response after
  // writeJSON has read it.
  auto live = std::make_shared<const nginx::Live>(collector(app).CollectLive(r.ctx));
  writeJSON(w, 200, *live);
  w.dispose = std::move(live);  // the decoded document is freed while the answer goes out
}

void serveNginxStatusTree(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, collector(app).CollectStatusTree(r.ctx));
}

void serveNginxStubStatus(const App& app, const Request& r, Response& w) {
  writeJSON(w, 200, nginx::StubStatusDoc{nginx::kStubStatusSchema, collector(app).CollectStubStatus(r.ctx)});
}

void serveNginxUpstreams(const App& app, const Request& r, Response& w) {
  nginx::Live live = collector(app).CollectLive(r.ctx);
  // The summary is copied from live.Upstreams, while the group tree is moved out of live.Raw; the
  // two sources are separate.
  Doc doc{{"schema", "quorix.gatewarden.nginx.upstreams.v1"},
          {"summary", live.Upstreams},
          {"upstreams", take(live.Raw, "upstreams")}};
  writeJSON(w, 200, doc);
}

void serveNginxCache(const App& app, const Request& r, Response& w) {
  nginx::Live live = collector(app).CollectLive(r.ctx);
  Doc doc{{"cache", take(live.Raw, "cache")},
          {"schema", "quorix.gatewarden.nginx.cache.v1"},
          {"summary", live.Cache}};
  writeJSON(w, 200, doc);
}

void serveNginxLimits(const App& app, const Request& r, Response& w) {
  nginx::Live live = collector(app).CollectLive(r.ctx);
  Doc doc{{"limits", take(live.Raw, "limits")},
          {"schema", "quorix.gatewarden.nginx.limits.v1"},
          {"summary", std::move(live.Limits)}};
  writeJSON(w, 200, doc);
}

void serveNginxZones(const App& app, const Request& r, Response& w) {
  nginx::Live live = collector(app).CollectLive(r.ctx);
  // The zone subtrees are taken from the "http" object, but "metric_zones" is taken from the top
  // level of Raw.
  json::Value http = take(live.Raw, "http");
  json::Object& src = http.as_object();  // object view: anything else reads as {}
  Doc doc{{"location_zones", take(src, "location_zones")},
          {"metric_zones", take(live.Raw, "metric_zones")},
          {"policy_zones", take(src, "policy_zones")},
          {"schema", "quorix.gatewarden.nginx.zones.v1"},
          {"server_zones", take(src, "server_zones")}};
  writeJSON(w, 200, doc);
}

void serveNginxMetrics(const App& app, const Request& r, Response& w) {
  nginx::PrometheusScrape scrape = collector(app).CollectPrometheus(r.ctx);
  // The scrape's errors are moved into the document, not copied.
  MetricsDoc doc{promtext::Parse(scrape.Text, false), std::move(scrape.Errors)};
  writeJSON(w, 200, doc);
}

void serveRawNginxStatus(const App& app, const Request& r, Response& w) {
  if (!rawAllowed(app, w)) return;
  auto live = std::make_shared<const nginx::Live>(collector(app).CollectLive(r.ctx));
  // A telemetry document that did not decode as an object is answered with JSON null.
  if (live->RawIsObject) writeJSON(w, 200, live->Raw);
  else writeJSON(w, 200, json::Value());
  // As in serveNginxLive, ownership passes to the response only after serialisation.
  w.dispose = std::move(live);
}

void serveRawNginxStatusTree(const App& app, const Request& r, Response& w) {
  if (!rawAllowed(app, w)) return;
  nginx::StatusTree tree = collector(app).CollectStatusTree(r.ctx);
  if (tree.RawIsObject) writeJSON(w, 200, tree.Raw);
  else writeJSON(w, 200, json::Value());
}

void serveRawNginxPrometheus(const App& app, const Request& r, Response& w) {
  if (!rawAllowed(app, w)) return;
  nginx::PrometheusScrape scrape = collector(app).CollectPrometheus(r.ctx);
  // writeJSON is bypassed: the header, status, started flag and body are set directly, and the
  // text is sent exactly as fetched.
  w.SetHeader("Content-Type", "text/plain; version=0.0.4");
  w.status = 200;
  w.started = true;
  w.body = std::move(scrape.Text);
}

}  // namespace gatewarden::api
