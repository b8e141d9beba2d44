#include "internal/collectors/geoip/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/collectors/geoip/database.hpp"
#include "internal/util/ip.hpp"

namespace gatewarden::geoip {

namespace {

// Runs mmdblookup once per data item; looks at the files afresh per lookup.
class ToolEngine final : public Engine {
 public:
  explicit ToolEngine(config::GeoIPConfig cfg) : c_(std::move(cfg)) {}

  geoip::Lookup Lookup(const util::Context& ctx, const std::string& ip) const override {
    geoip::Lookup out = c_.fallback();
    out.ip = ip;
    if (!util::ValidIP(ip)) {
      out.source = kSourceInvalid;
      return out;
    }
    Status st = c_.Collect();
    if (!st.active) {
      out.source = kSourceFallback;
      return out;
    }
    out.source = kSourceLocal;
    const config::GeoIPConfig& cfg = c_.config();
    if (st.databases["city"].valid) applyCity(ctx, cfg.CityDB, ip, out);
    if (st.databases["country"].valid) applyCountry(ctx, cfg.CountryDB, ip, out);
    if (st.databases["asn"].valid) applyASN(ctx, cfg.ASNDB, ip, out);
    return out;
  }

  bool RunsTool() const override { return true; }

 private:
  Collector c_;
};

// The data items each database gives, in the tool engine's order.
constexpr const char* kCountryCode[] = {"country", "iso_code", nullptr};
constexpr const char* kCountryName[] = {"country", "names", "en", nullptr};
constexpr const char* kCityName[] = {"city", "names", "en", nullptr};
constexpr const char* kRegion[] = {"subdivisions", "0", "names", "en", nullptr};
constexpr const char* kLatitude[] = {"location", "latitude", nullptr};
constexpr const char* kLongitude[] = {"location", "longitude", nullptr};
constexpr const char* kASNumber[] = {"autonomous_system_number", nullptr};
constexpr const char* kASOrg[] = {"autonomous_system_organization", nullptr};

void setIf(std::string& member, std::string value) {
  if (!value.empty()) member = std::move(value);
}

// The address as a socket address (ip already passed util::ValidIP).
struct Address {
  sockaddr_storage ss{};
  bool ok = false;
};

Address parse(const std::string& ip) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.ok = true;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.ok = true;
  }
  return a;
}

// The entry of addr in db; found_entry false when it has none or the lookup
// fails (an IPv6 address in an IPv4 database, a damaged search tree).
MMDB_lookup_result_s find(const Database& db, const Address& addr) {
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db.handle(), reinterpret_cast<const sockaddr*>(&addr.ss), &err);
  if (err != MMDB_SUCCESS) r.found_entry = false;
  return r;
}

// Reads the database files in process, as they were when it was made.
class LibraryEngine final : public Engine {
 public:
  explicit LibraryEngine(config::GeoIPConfig cfg) : c_(std::move(cfg)) {
    st_ = c_.Collect();
    if (!st_.active) return;
    const config::GeoIPConfig& g = c_.config();
    // A file that is listed valid but cannot be opened answers nothing, as
    // each of the tool's runs on it would fail.
    if (st_.databases["city"].valid) city_ = SharedDatabase(g.CityDB);
    if (st_.databases["country"].valid) country_ = SharedDatabase(g.CountryDB);
    if (st_.databases["asn"].valid) asn_ = SharedDatabase(g.ASNDB);
  }

  geoip::Lookup Lookup(const util::Context&, const std::string& ip) const override {
    geoip::Lookup out = c_.fallback();
    out.ip = ip;
    if (!util::ValidIP(ip)) {
      out.source = kSourceInvalid;
      return out;
    }
    if (!st_.active) {
      out.source = kSourceFallback;
      return out;
    }
    out.source = kSourceLocal;
    const Address addr = parse(ip);
    if (!addr.ok) return out;
    if (city_) {
      const MMDB_lookup_result_s r = find(*city_, addr);
      if (r.found_entry) {
        setIf(out.country_code, EntryValue(r, kCountryCode));
        setIf(out.country_name, EntryValue(r, kCountryName));
        setIf(out.city, EntryValue(r, kCityName));
        setIf(out.region, EntryValue(r, kRegion));
        setIf(out.latitude, EntryValue(r, kLatitude));
        setIf(out.longitude, EntryValue(r, kLongitude));
      }
    }
    if (country_) {
      const MMDB_lookup_result_s r = find(*country_, addr);
      if (r.found_entry) {
        setIf(out.country_code, EntryValue(r, kCountryCode));
        setIf(out.country_name, EntryValue(r, kCountryName));
      }
    }
    if (asn_) {
      const MMDB_lookup_result_s r = find(*asn_, addr);
      if (r.found_entry) {
        std::string n = EntryValue(r, kASNumber);
        if (!n.empty()) out.asn = leadingInt64(n);
        setIf(out.organization, EntryValue(r, kASOrg));
      }
    }
    return out;
  }

  bool RunsTool() const override { return false; }

 private:
  Collector c_;
  Status st_;
  std::shared_ptr<const Database> city_, country_, asn_;
};

}  // namespace

bool knownEngine(const std::string& name) {
  return name.empty() || name == kEngineTool || name == kEngineLibrary;
}

std::shared_ptr<const Engine> NewEngine(const config::GeoIPConfig& cfg) {
  if (cfg.Engine == kEngineLibrary) return std::make_shared<LibraryEngine>(cfg);
  return std::make_shared<ToolEngine>(cfg);
}

}  // namespace gatewarden::geoip
