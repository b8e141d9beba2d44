// The four fetches of the nginx collector: the telemetry document, the
// status tree, the native Prometheus text and the stub_status page.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/json/encode.hpp"
#include "internal/util/http.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::nginx {

namespace {

const char* kindName(json::Kind k) {
  switch (k) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

// One GET of a JSON document whose first value must be an object or null.
// On success doc holds it; otherwise the error text is returned.
util::Error fetchObject(const util::Context& ctx, const std::string& url, util::Duration timeout,
                        json::Value& doc) {
  util::GetResult res = util::GetJSON(ctx, url, timeout, doc);
  if (res.err) {
    doc = json::Value();
    return res.err;
  }
  if (!doc.is_object() && !doc.is_null()) {
    std::string msg = std::string("json: cannot decode ") + kindName(doc.kind()) + " into an object";
    doc = json::Value();
    return msg;
  }
  return std::nullopt;
}

// Drops the blanks and line breaks the writer puts between tokens; text
// inside strings is left alone (the writer escapes every control character,
// so a raw line break only ever occurs between tokens).
std::string compact(const std::string& indented) {
  std::string out;
  out.reserve(indented.size());
  bool inString = false, escaped = false;
  for (char c : indented) {
    if (inString) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// Starts the record of the source at url: SourceURL set and, when the
// settings switch the source off (key: its setting), the error item saying
// so; false then, and no request is to be made.
template <class Record>
bool sourceOn(Record& rec, const std::string& url, const char* source, const char* key) {
  rec.SourceURL = url;
  if (!config::SourceOff(url)) return true;
  rec.Errors.push_back({source, std::string("not configured (nginx.") + key + ": off)"});
  return false;
}

// fetchObject with a failure recorded as an error item of source.
bool fetchInto(const util::Context& ctx, const std::string& url, util::Duration timeout, json::Value& doc,
               std::vector<model::ErrorItem>& errors, const char* source) {
  util::Error err = fetchObject(ctx, url, timeout, doc);
  if (err) errors.push_back({source, std::move(*err)});
  return !err;
}

}  // namespace

Collector New(const config::NginxConfig& cfg) { return Collector(cfg); }

namespace {
const json::Value kNull;

const json::Value& member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? *v : kNull;
}
}  // namespace

const json::Value& Live::HTTP() const { return member(Raw, "http"); }
const json::Value& Live::MetricZones() const { return member(Raw, "metric_zones"); }

model::ErrorItem dropCutLine(std::string& text) {
  const std::size_t nl = text.rfind('\n');
  const std::size_t keep = nl == std::string::npos ? 0 : nl + 1;
  std::string msg = "body cut at " + std::to_string(util::kBodyCap) + " bytes (the size limit)";
  if (keep < text.size()) {
    msg += "; the incomplete last line was dropped";
    text.resize(keep);
  }
  return {"nginx.prometheus", std::move(msg)};
}

void fillLive(Live& live, json::Value doc) {
  live.Available = true;
  live.RawIsObject = doc.is_object();
  live.Raw = std::move(doc.as_object());  // null document: stays empty
  const json::Object& d = live.Raw;

  live.Schema = text(d, "schema");

  const json::Object& module = objectView(d, "module");
  live.Module.Name = text(module, "name");
  live.Module.Version = text(module, "version");
  live.Module.NginxVersion = text(module, "nginx_version");
  live.Module.Build = text(module, "build");

  const json::Object& conns = objectView(d, "connections");
  Connections& c = live.Connections;
  c.Source = text(conns, "source");
  c.Fidelity = text(conns, "fidelity");
  c.ActiveRequests = count(conns, "active_requests");
  c.RequestsTotal = count(conns, "requests_total");
  c.CompletedRequestsTotal = count(conns, "completed_requests_total");
  // The first key present wins, even when it holds null.
  c.BytesIn = conns.contains("bytes_in") ? count(conns, "bytes_in") : count(conns, "received");
  c.BytesOut = conns.contains("bytes_out") ? count(conns, "bytes_out") : count(conns, "sent");
  c.Responses = responses(objectView(conns, "responses"));

  live.Upstreams = sumUp(objectView(d, "upstreams"));
  live.Cache = sumCache(objectView(d, "cache"));
  live.Limits = sumLimits(objectView(d, "limits"));
}

Live Collector::CollectLive(const util::Context& ctx) const {
  Live live;
  if (!sourceOn(live, cfg_.StatusURL, "nginx", "statusUrl")) return live;
  if (!cfg_.Enabled) {
    live.Errors.push_back({"nginx", "collector disabled"});
    return live;
  }
  json::Value doc;
  if (!fetchInto(ctx, cfg_.StatusURL, cfg_.Timeout, doc, live.Errors, "nginx.status")) return live;
  fillLive(live, std::move(doc));
  return live;
}

StatusTree Collector::CollectStatusTree(const util::Context& ctx) const {
  StatusTree tree;
  if (!sourceOn(tree, cfg_.StatusTreeURL, "nginx.status_tree", "statusTreeUrl")) return tree;
  json::Value doc;
  if (!fetchInto(ctx, cfg_.StatusTreeURL, cfg_.Timeout, doc, tree.Errors, "nginx.status_tree")) return tree;
  tree.Available = true;
  tree.RawIsObject = doc.is_object();
  tree.Raw = std::move(doc.as_object());
  tree.Version = text(tree.Raw, "version");
  tree.NginxVersion = text(tree.Raw, "nginx_version");
  tree.Generation = count(tree.Raw, "generation");
  return tree;
}

PrometheusScrape Collector::CollectPrometheus(const util::Context& ctx) const {
  PrometheusScrape scrape;
  if (!sourceOn(scrape, cfg_.MetricsURL, "nginx.prometheus", "metricsUrl")) return scrape;
  util::GetResult res = util::Get(ctx, cfg_.MetricsURL, cfg_.Timeout);
  if (res.err) {
    scrape.Errors.push_back({"nginx.prometheus", *res.err});
    return scrape;
  }
  scrape.Available = true;
  scrape.Text = std::move(res.body);
  if (res.truncated) scrape.Errors.push_back(dropCutLine(scrape.Text));
  return scrape;
}

StubStatus Collector::CollectStubStatus(const util::Context& ctx) const {
  StubStatus s;
  s.SourceURL = cfg_.StubStatusURL;
  if (util::TrimSpace(cfg_.StubStatusURL).empty()) {
    s.Errors.push_back({"nginx.stub_status", "not configured (nginx.stubStatusUrl is empty)"});
    return s;
  }
  if (!cfg_.Enabled) {
    s.Errors.push_back({"nginx", "collector disabled"});
    return s;
  }
  // Read no further than a page can be: a peer that sends without end
  // costs this fetch 4 KiB, not the 32 MiB of a document.
  util::GetResult res = util::Get(ctx, cfg_.StubStatusURL, cfg_.Timeout, kStubStatusMaxBytes);
  if (res.err) {
    s.Errors.push_back({"nginx.stub_status", *res.err});
    return s;
  }
  if (res.truncated) {
    s.Errors.push_back({"nginx.stub_status", "stub_status: page of more than " + std::to_string(kStubStatusMaxBytes) +
                                                 " bytes is not a stub_status page (at most " +
                                                 std::to_string(kStubStatusMaxBytes) + ")"});
    return s;
  }
  if (util::Error err = parseStubStatus(res.body, s)) {
    s.Errors.push_back({"nginx.stub_status", *err});
    return s;
  }
  s.Available = true;
  return s;
}

std::string Live::String() const {
  std::optional<std::string> out = json::Encode(*this);
  return out ? compact(*out) : std::string();
}

}  // namespace gatewarden::nginx
