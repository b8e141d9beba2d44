#pragma once
// GeoIP answers for the client addresses of log events: one request's
// answers kept by address, each address looked up once through the
// configured engine.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/collectors/geoip/engine.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::geoip {

// Where a log event's client address came from and what GeoIP says of it.
// Every key is left out when empty or 0.
struct GeoLite {
  std::string CountryCode;
  std::string CountryName;
  std::string City;
  std::string Region;
  int64_t ASN = 0;
  std::string Organization;
  std::string Source;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("country_code", &GeoLite::CountryCode, json::OmitEmpty),
                      json::field("country_name", &GeoLite::CountryName, json::OmitEmpty),
                      json::field("city", &GeoLite::City, json::OmitEmpty),
                      json::field("region", &GeoLite::Region, json::OmitEmpty),
                      json::field("asn", &GeoLite::ASN, json::OmitEmpty),
                      json::field("organization", &GeoLite::Organization, json::OmitEmpty),
                      json::field("source", &GeoLite::Source, json::OmitEmpty)};
  }
  friend bool operator==(const GeoLite&, const GeoLite&) = default;
};

// The source of an address that cannot be looked up.
inline constexpr const char* kGeoInvalidSource = "invalid_or_empty_ip";
// The source of an address whose lookup the request's end cut short (its
// answer is not kept; the document's errors say the window was cut).
inline constexpr const char* kGeoCutSource = "lookup_cut_short";

// One request's GeoIP answers by canonical address text (util::CanonicalIP
// of the trimmed text: every spelling of an address is one entry), and the
// engine that gives them (made from the settings on the first lookup, so
// the database files are taken as they are when the request starts using
// them). Created empty by each page reader and used by one thread; never
// shared between requests.
class GeoCache : public std::unordered_map<std::string, GeoLite> {
 public:
  const Engine& engine(const config::GeoIPConfig& cfg);

 private:
  std::shared_ptr<const Engine> engine_;
};

// The log event fields of one answer.
GeoLite fromLookup(const geoip::Lookup& l);

// The GeoIP data of one address: "" and "-" (after trimming) and anything
// that is not a plain IPv4/IPv6 address give only source
// "invalid_or_empty_ip" and are not cached; otherwise the cached answer, or
// one lookup of the canonical text through the configured engine (ctx
// bounds its tool runs), stored in cache whatever it returned. Once ctx has
// ended (before or during the lookup) only source "lookup_cut_short", not
// cached.
GeoLite lookup(const util::Context& ctx, std::string_view addr, GeoCache& cache, const config::GeoIPConfig& geo);

// Looks up, ahead of the event conversions, every valid address of addrs
// that the cache does not hold yet (each distinct address once, whatever
// addrs repeats); the answers are those lookup would give.
// With the tool engine distinct addresses are resolved concurrently (a small
// bounded pool); ctx's end stops the remaining ones. The in-process engine
// needs no such help: its lookups are left to lookup.
void prefetchGeo(const util::Context& ctx, const std::vector<std::string>& addrs, GeoCache& cache,
                 const config::GeoIPConfig& geo);

}  // namespace gatewarden::geoip
