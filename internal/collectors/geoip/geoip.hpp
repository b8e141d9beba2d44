#pragma once
// GeoIP: which GeoLite2 database files are present, and per-address answers
// taken from the mmdblookup tool's output or, with the "library" engine
// (engine.hpp), read in process the way the tool reads them. No answer is
// cached between requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/json/any.hpp"
#include "internal/json/record.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::geoip {

inline constexpr const char* kStatusSchema = "quorix.gatewarden.geoip.status.v1";
inline constexpr const char* kLookupSchema = "quorix.gatewarden.geoip.lookup.v1";
inline constexpr const char* kSummarySchema = "quorix.gatewarden.geoip.summary.v1";

inline constexpr const char* kSourceLocal = "local_mmdb";
inline constexpr const char* kSourceFallback = "fallback_no_database";
inline constexpr const char* kSourceInvalid = "invalid_ip";

// Each run of the tool gets at most this long (less when the caller's
// context ends sooner).
inline constexpr std::chrono::milliseconds kQueryTimeout{700};

// One database file.
struct DBStatus {
  std::string editionId;
  std::string path;
  bool valid = false;
  int64_t sizeBytes = 0;

  static constexpr auto jsonFields() {
    return std::tuple(json::field("editionId", &DBStatus::editionId), json::field("path", &DBStatus::path),
                           json::field("valid", &DBStatus::valid),
                           json::field("sizeBytes", &DBStatus::sizeBytes, json::OmitEmpty));
  }
};

// One answer for one address.
struct Lookup {
  std::string schema = kLookupSchema;
  std::string ip;
  std::string country_code;
  std::string country_name;
  std::string city;
  std::string region;
  std::string latitude;
  std::string longitude;
  int64_t asn = 0;
  std::string organization;
  std::string source;

  static constexpr auto jsonFields() {
    return std::tuple(
        json::field("schema", &Lookup::schema), json::field("ip", &Lookup::ip, json::OmitEmpty),
        json::field("country_code", &Lookup::country_code), json::field("country_name", &Lookup::country_name),
        json::field("city", &Lookup::city), json::field("region", &Lookup::region),
        json::field("latitude", &Lookup::latitude), json::field("longitude", &Lookup::longitude),
        json::field("asn", &Lookup::asn), json::field("organization", &Lookup::organization),
        json::field("source", &Lookup::source));
  }
};

struct Status {
  std::string schema = kStatusSchema;
  bool enabled = false;
  std::string provider = "maxmind";
  bool available = false;
  bool active = false;
  std::string source;
  std::string databaseDirectory;
  std::map<std::string, DBStatus> databases;  // "asn", "city", "country"
  geoip::Lookup fallback;
  std::vector<model::ErrorItem> errors;

  // The short map view: schema, enabled, provider, available, active,
  // source and databases.
  std::map<std::string, json::Any> Summary() const;

  static constexpr auto jsonFields() {
    return std::tuple(json::field("schema", &Status::schema), json::field("enabled", &Status::enabled),
                           json::field("provider", &Status::provider), json::field("available", &Status::available),
                           json::field("active", &Status::active), json::field("source", &Status::source),
                           json::field("databaseDirectory", &Status::databaseDirectory),
                           json::field("databases", &Status::databases), json::field("fallback", &Status::fallback),
                           json::field("errors", &Status::errors, json::OmitEmpty));
  }
};

// Built per request from a copy of the GeoIP settings; holds no other state,
// so one value may serve concurrent lookups.
class Collector {
 public:
  explicit Collector(config::GeoIPConfig cfg) : cfg_(std::move(cfg)) {}

  // Probes the three database files; runs no outside program.
  Status Collect() const;

  // Resolves one address with the configured engine. The text is used
  // exactly as given: anything that is not a plain IPv4 dotted-decimal or
  // IPv6 address answers "invalid_ip" without touching the files or running
  // the tool. ctx (the request's) bounds every run of the tool; once it
  // ends, the remaining queries are skipped and the members keep what they
  // hold.
  geoip::Lookup Lookup(const util::Context& ctx, const std::string& ip) const;

  // The configured fallback answer (empty ip, source "fallback_no_database").
  geoip::Lookup fallback() const;

  const config::GeoIPConfig& config() const { return cfg_; }

 private:
  config::GeoIPConfig cfg_;
};

Collector New(const config::GeoIPConfig& cfg);

// Status of one database file: valid when its size is above 0 and its path
// ends in ".mmdb" in any letter case.
DBStatus db(const std::string& editionId, const std::string& path);

// One query: mmdblookup --file <dbPath> --ip <ip> <dataPath...>. Returns the
// first double-quoted text of the output, else the first number in it, else
// "" (also when the run fails, times out or ctx has ended).
std::string mmdb(const util::Context& ctx, const std::string& dbPath, const std::string& ip,
                 const std::vector<std::string>& dataPath);

// The picking rule applied to one successful run's output.
std::string pickValue(const std::string& output);

// The leading decimal integer of text (optional sign); 0 when the text does
// not begin with one or it does not fit in 64 bits.
int64_t leadingInt64(const std::string& text);

// Fill out from one database; a member changes only when its query answers.
void applyCountry(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out);
void applyCity(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out);
void applyASN(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out);

}  // namespace gatewarden::geoip
