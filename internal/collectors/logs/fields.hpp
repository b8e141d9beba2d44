#pragma once
// Field conversions shared by the access and audit event builders: the
// first-present key rule, text and float views of decoded values, and the
// per-request GeoIP enrichment of client addresses.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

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

// One request's GeoIP answers by trimmed address text. Created empty by each
// page reader and used by one thread; never shared between requests.
using GeoCache = std::unordered_map<std::string, GeoLite>;

// The first of keys that the object holds (whatever its value, null
// included), or nullptr when it holds none of them.
const json::Value* firstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys);

// str of the first present key ("" when none is present).
std::string firstStr(const json::Object& obj, std::initializer_list<std::string_view> keys);

// Text of a decoded value: none or null -> "", a string as it is, a number
// in Go's %v form (shortest round trip, exponent form below 1e-4 and from
// 1e6: 200, 0.005, 1.5e+06), a boolean as true/false, an array or object as
// its compact JSON text.
std::string str(const json::Value* v);
std::string str(const json::Value& v);

// Float of a decoded value: a number as it is, a text parsed as a decimal
// float; anything else, unparsable text and non-finite results give 0.
double f64(const json::Value* v);
double f64(const json::Value& v);


// The GeoIP data of one address: "" and "-" (after trimming) and anything
// that is not a plain IPv4/IPv6 address give only source
// "invalid_or_empty_ip" and are not cached; otherwise the cached answer, or
// one lookup through the GeoIP collector (ctx bounds its tool runs), stored
// in cache whatever it returned. Once ctx has ended (before or during the
// lookup) only source "lookup_cut_short", not cached.
GeoLite lookup(const util::Context& ctx, std::string_view addr, GeoCache& cache, const config::GeoIPConfig& geo);

// Looks up, ahead of the event conversions, every valid address of addrs
// that the cache does not hold yet; the answers are those lookup would give.
// Distinct addresses may be resolved concurrently (a small bounded pool);
// ctx's end stops the remaining ones.
void prefetchGeo(const util::Context& ctx, const std::vector<std::string>& addrs, GeoCache& cache,
                 const config::GeoIPConfig& geo);

}  // namespace gatewarden::logs
