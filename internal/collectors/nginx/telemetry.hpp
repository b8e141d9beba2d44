#pragma once
// The telemetry document's sections read once for every consumer: value
// coercions, the four summaries and the per-peer and per-zone records the
// summaries, the metrics and the console all show.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::nginx {

// ---- coercions shared by every reader of the telemetry document ----

// Object view: an object is used as it is; any other value (null, absent,
// array, scalar) reads as an empty object.
const json::Object& objectView(const json::Value& v);
// The object view of obj[key].
const json::Object& objectView(const json::Object& obj, std::string_view key);
// Count: obj[key] as a signed 64-bit integer (numbers cut toward zero,
// strings give their leading integer); missing, null, bool, object or array
// read 0.
int64_t count(const json::Object& obj, std::string_view key);
// Text of a value: a string as it is, a number as its literal text, a bool as
// true/false; null, arrays and objects give "".
std::string text(const json::Value& v);
// Text of obj[key]; "" when missing.
std::string text(const json::Object& obj, std::string_view key);

// ---- summaries ----

struct UpstreamsSummary {
  int64_t Groups = 0;
  int64_t Peers = 0;
  int64_t Down = 0;
  int64_t Degraded = 0;
  int64_t Busy = 0;
  int64_t Fails = 0;
  int64_t Requests = 0;
  int64_t FiveXX = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("Groups", &UpstreamsSummary::Groups),
                      json::field("Peers", &UpstreamsSummary::Peers),
                      json::field("Down", &UpstreamsSummary::Down),
                      json::field("Degraded", &UpstreamsSummary::Degraded),
                      json::field("Busy", &UpstreamsSummary::Busy),
                      json::field("Fails", &UpstreamsSummary::Fails),
                      json::field("Requests", &UpstreamsSummary::Requests),
                      json::field("5xx", &UpstreamsSummary::FiveXX)};
  }
  friend bool operator==(const UpstreamsSummary&, const UpstreamsSummary&) = default;
};

struct CacheSummary {
  int64_t Zones = 0;
  int64_t Hit = 0;
  int64_t Miss = 0;
  int64_t Bypass = 0;
  int64_t Expired = 0;
  int64_t Stale = 0;
  int64_t Updating = 0;
  int64_t Revalidated = 0;
  int64_t Dynamic = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("Zones", &CacheSummary::Zones),
                      json::field("Hit", &CacheSummary::Hit),
                      json::field("Miss", &CacheSummary::Miss),
                      json::field("Bypass", &CacheSummary::Bypass),
                      json::field("Expired", &CacheSummary::Expired),
                      json::field("Stale", &CacheSummary::Stale),
                      json::field("Updating", &CacheSummary::Updating),
                      json::field("Revalidated", &CacheSummary::Revalidated),
                      json::field("Dynamic", &CacheSummary::Dynamic)};
  }
  friend bool operator==(const CacheSummary&, const CacheSummary&) = default;
};

struct LimitsSummary {
  int64_t LimitReqRejected = 0;
  int64_t LimitConnRejected = 0;
  std::map<std::string, int64_t> LimitReqZones;   // zone name -> rejected; {} when none
  std::map<std::string, int64_t> LimitConnZones;  // zone name -> rejected; {} when none

  static constexpr auto jsonFields() {
    return std::tuple{json::field("limitReqRejected", &LimitsSummary::LimitReqRejected),
                      json::field("limitConnRejected", &LimitsSummary::LimitConnRejected),
                      json::field("limitReqZones", &LimitsSummary::LimitReqZones),
                      json::field("limitConnZones", &LimitsSummary::LimitConnZones)};
  }
  friend bool operator==(const LimitsSummary&, const LimitsSummary&) = default;
};

// Counts of the keys "1xx" .. "5xx" of obj.
model::ResponseClasses responses(const json::Object& obj);
// Upstream groups and their peers (obj: the document's "upstreams").
UpstreamsSummary sumUp(const json::Object& upstreams);
// Cache zones and the upper-case status totals (obj: the document's "cache").
CacheSummary sumCache(const json::Object& cache);
// Rejections per limit_req / limit_conn zone (obj: the document's "limits").
LimitsSummary sumLimits(const json::Object& limits);

// ---- per-peer and per-zone records ----

// One upstream peer of the document's "upstreams"."groups": the values every
// reader takes from it, coerced as count() does.
struct PeerRecord {
  std::string_view group;         // the upstream group's name
  const json::Object* fields;     // the peer itself (empty when it is not an object)
  bool down = false;              // "down" is the boolean true
  int64_t requests = 0;           // "requests"
  int64_t currentFails = 0;       // "current_fails"
  int64_t healthFails = 0;        // "health"."fails"
  int64_t healthBusy = 0;         // "health"."busy"
  int64_t fiveXX = 0;             // "responses"."5xx"

  // The peer's name: its "peer", else its "server" (a null "peer" counts as
  // absent, so a peer never loses a name it has); "" without either.
  std::string name() const;
};

// The record of one element of a group's "peers" array.
PeerRecord peerRecord(std::string_view group, const json::Value& peer);

// Calls onPeer(const PeerRecord&) for every peer of every group of
// upstreams (the document's "upstreams"), groups in name order, peers in
// array order; a group without a "peers" array has none.
template <class F>
void forEachPeer(const json::Object& upstreams, F&& onPeer) {
  for (const auto& [group, value] : objectView(upstreams, "groups")) {
    const json::Value* peers = objectView(value).find("peers");
    if (!peers || !peers->is_array()) continue;
    for (const json::Value& peer : peers->as_array()) onPeer(peerRecord(group, peer));
  }
}

// The cache statuses counted per zone, in the order the records hold them.
inline constexpr std::array<std::string_view, 8> kCacheZoneStatuses = {
    "hit", "miss", "bypass", "expired", "stale", "updating", "revalidated", "dynamic"};

// One zone of the document's "cache"."zones": its responses by status.
struct CacheZoneRecord {
  std::string_view name;
  std::array<int64_t, kCacheZoneStatuses.size()> responses{};  // "responses"."<status>"
};

CacheZoneRecord cacheZoneRecord(std::string_view name, const json::Value& zone);

// Calls onZone(const CacheZoneRecord&) for every zone of cache (the
// document's "cache"), in name order.
template <class F>
void forEachCacheZone(const json::Object& cache, F&& onZone) {
  for (const auto& [name, zone] : objectView(cache, "zones")) onZone(cacheZoneRecord(name, zone));
}

}  // namespace gatewarden::nginx
