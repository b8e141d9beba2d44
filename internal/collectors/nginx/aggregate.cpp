// Coercions of telemetry values, the per-peer and per-zone records and the
// four summaries built from the telemetry document's sections.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/saturating.hpp"

namespace gatewarden::nginx {

namespace {

// Totals saturate rather than overflow: counters near the 64-bit limit (or a
// module reporting nonsense) must not wrap into negative sums.
void add(int64_t& total, int64_t v) { util::AddSaturating(total, v); }

const json::Object kEmptyObject;

int64_t countValue(const json::Value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case json::Kind::Number:
    case json::Kind::String:
      return util::AnyToInt64(*v);
    default:
      return 0;
  }
}

// a <=> b in byte order (negative, zero, positive), inline: keys are short.
int compareKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Looks up several keys of one object in a single pass over its members,
// which are in key order like keys (ascending, checked at compile time):
// the walk stops at the last key wanted. Telemetry documents carry tens of
// thousands of peers; one short sequential walk costs far less than a
// binary search per key.
template <size_t N>
std::array<const json::Value*, N> pick(const json::Object& obj, const std::array<std::string_view, N>& keys) {
  std::array<const json::Value*, N> found{};
  size_t i = 0;
  for (const auto& [k, v] : obj) {
    int c = 0;
    while (i < N && (c = compareKey(keys[i], k)) < 0) ++i;  // keys[i] is absent
    if (i == N) break;
    if (c == 0) found[i++] = &v;
  }
  return found;
}

template <size_t N>
constexpr bool ascending(const std::array<std::string_view, N>& keys) {
  for (size_t i = 1; i < N; ++i) {
    if (!(keys[i - 1] < keys[i])) return false;
  }
  return true;
}

}  // namespace

const json::Object& objectView(const json::Value& v) {
  // The lenient accessor already gives an empty object for any other kind.
  return v.as_object();
}

const json::Object& objectView(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->as_object() : kEmptyObject;
}

int64_t count(const json::Object& obj, std::string_view key) { return countValue(obj.find(key)); }

std::string text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return v.as_string();
    case json::Kind::Number:
      return v.number_text();
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    default:
      return "";
  }
}

std::string text(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? text(*v) : std::string();
}

model::ResponseClasses responses(const json::Object& obj) {
  model::ResponseClasses r;
  r.c1xx = count(obj, "1xx");
  r.c2xx = count(obj, "2xx");
  r.c3xx = count(obj, "3xx");
  r.c4xx = count(obj, "4xx");
  r.c5xx = count(obj, "5xx");
  return r;
}

PeerRecord peerRecord(std::string_view group, const json::Value& peer) {
  static constexpr std::array<std::string_view, 5> kPeerKeys = {"current_fails", "down", "health", "requests",
                                                                "responses"};
  static constexpr std::array<std::string_view, 2> kHealthKeys = {"busy", "fails"};
  static constexpr std::array<std::string_view, 1> k5xx = {"5xx"};
  static_assert(ascending(kPeerKeys) && ascending(kHealthKeys));
  PeerRecord r{group, &objectView(peer)};
  auto [currentFails, down, health, requests, resp] = pick(*r.fields, kPeerKeys);
  auto [healthBusy, healthFails] = pick(health ? objectView(*health) : kEmptyObject, kHealthKeys);
  r.down = down && down->is_bool() && down->as_bool();
  r.requests = countValue(requests);
  r.currentFails = countValue(currentFails);
  r.healthFails = countValue(healthFails);
  r.healthBusy = countValue(healthBusy);
  r.fiveXX = resp ? countValue(pick(objectView(*resp), k5xx)[0]) : 0;
  return r;
}

std::string PeerRecord::name() const {
  for (const char* key : {"peer", "server"}) {
    const json::Value* v = fields->find(key);
    if (v && !v->is_null()) return text(*v);
  }
  return "";
}

CacheZoneRecord cacheZoneRecord(std::string_view name, const json::Value& zone) {
  CacheZoneRecord r{name};
  const json::Object& responses = objectView(objectView(zone), "responses");
  for (std::size_t i = 0; i < kCacheZoneStatuses.size(); ++i) r.responses[i] = count(responses, kCacheZoneStatuses[i]);
  return r;
}

UpstreamsSummary sumUp(const json::Object& upstreams) {
  UpstreamsSummary s;
  s.Groups = static_cast<int64_t>(objectView(upstreams, "groups").size());
  forEachPeer(upstreams, [&s](const PeerRecord& p) {
    s.Peers++;
    if (p.down) s.Down++;
    // A peer's failures: its health check's count, else nginx's own.
    const int64_t fails = p.healthFails != 0 ? p.healthFails : p.currentFails;
    add(s.Fails, fails);
    add(s.Busy, p.healthBusy);
    add(s.Requests, p.requests);
    add(s.FiveXX, p.fiveXX);
    if (fails > 0 || p.healthBusy > 0 || p.fiveXX > 0) s.Degraded++;
  });
  return s;
}

CacheSummary sumCache(const json::Object& cache) {
  CacheSummary s;
  s.Zones = static_cast<int64_t>(objectView(cache, "zones").size());
  const json::Object& st = objectView(cache, "statuses");
  s.Hit = count(st, "HIT");
  s.Miss = count(st, "MISS");
  s.Bypass = count(st, "BYPASS");
  s.Expired = count(st, "EXPIRED");
  s.Stale = count(st, "STALE");
  s.Updating = count(st, "UPDATING");
  s.Revalidated = count(st, "REVALIDATED");
  s.Dynamic = count(st, "DYNAMIC");
  return s;
}

namespace {

void sumZones(const json::Object& zones, std::map<std::string, int64_t>& out, int64_t& total) {
  for (const auto& [name, zone] : zones) {
    int64_t rejected = count(objectView(zone), "rejected");
    out[name] = rejected;
    add(total, rejected);
  }
}

}  // namespace

LimitsSummary sumLimits(const json::Object& limits) {
  LimitsSummary s;
  sumZones(objectView(limits, "limit_req"), s.LimitReqZones, s.LimitReqRejected);
  sumZones(objectView(limits, "limit_conn"), s.LimitConnZones, s.LimitConnRejected);
  return s;
}

}  // namespace gatewarden::nginx
