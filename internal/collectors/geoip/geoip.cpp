/*
 * Reports which of the three configured GeoIP database files are usable, and answers one address
 * by running the mmdblookup tool once per field. Collect probes the country, city and ASN files
 * through db and derives enabled, available, active and source from the settings, without running
 * any program. The apply functions fill a Lookup member by member through mmdb. mmdb builds the
 * tool's arguments, bounds the run by kQueryTimeout and the context, and reduces the output with
 * pickValue. A member changes only when its query gives non-empty text, so values already in the
 * Lookup survive failed queries.
 */
#include "internal/collectors/geoip/geoip.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <re2/re2.h>

#include "internal/collectors/geoip/engine.hpp"
#include "internal/util/files.hpp"
#include "internal/util/run.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::geoip {

namespace {

// The size guard keeps s.size() - suffix.size() from wrapping below zero, so a suffix longer than
// s is simply false.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The two ways a value shows in the tool's output: a string between double
// quotes, or a bare (possibly signed, possibly decimal) number.
const RE2& quotedPattern() {
  // [^"]+ needs at least one character, so empty quotes "" do not match and the number pattern
  // gets its turn.
  static const RE2 re("\"([^\"]+)\"");
  return re;
}
const RE2& numberPattern() {
  // An optional sign, digits and an optional fraction, with no exponent: "+3.25e9" gives "+3.25".
  static const RE2 re("([-+]?[0-9]+(\\.[0-9]+)?)");
  return re;
}

// Overwrites member only when the query answered.
void setIf(std::string& member, std::string value) {
  if (!value.empty()) member = std::move(value);
}

}  // namespace

Collector New(const config::GeoIPConfig& cfg) { return Collector(cfg); }

DBStatus db(const std::string& editionId, const std::string& path) {
  DBStatus d;
  d.editionId = editionId;
  d.path = path;
  d.sizeBytes = util::FileSize(path);
  // Lower-casing first lets "City.MMDB" count; a zero-byte or missing file is never valid,
  // whatever its name.
  d.valid = d.sizeBytes > 0 && endsWith(util::ToLowerASCII(path), ".mmdb");
  return d;
}

std::string pickValue(const std::string& output) {
  std::string v;
  // The quoted pattern is searched over the whole output first, so a quoted text wins even when a
  // number comes before it.
  if (RE2::PartialMatch(output, quotedPattern(), &v)) return v;
  if (RE2::PartialMatch(output, numberPattern(), &v)) return v;
  return "";
}

std::string mmdb(const util::Context& ctx, const std::string& dbPath, const std::string& ip,
                 const std::vector<std::string>& dataPath) {
  // Checked before anything is built, so an ended request starts no child process.
  if (ctx.Done()) return "";
  std::vector<std::string> args = {"--file", dbPath, "--ip", ip};
  // Each dataPath element is a separate argument, so {"country", "iso_code"} ends the command line
  // with: country iso_code.
  args.insert(args.end(), dataPath.begin(), dataPath.end());
  // The query's own limit counts from its start, not from a wait for a
  // free child slot while other requests run theirs.
  util::RunResult r = util::Run(ctx, "mmdblookup", args, {.limit = kQueryTimeout});
  // A failed, timed-out or non-zero-exit run gives "", which setIf treats as no answer, even when
  // the tool printed a value first.
  if (r.err) return "";
  return pickValue(r.output);
}

// The ASN's leading integer; 0 without digits or beyond 64 bits.
int64_t leadingInt64(const std::string& text) {
  util::LeadingInt n = util::ParseLeadingInt(text);
  // "AS15169" has no leading digits and gives 0; a value past 64 bits also gives 0.
  return n.digits && !n.overflow ? n.value : 0;
}

void applyCountry(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out) {
  setIf(out.country_code, mmdb(ctx, dbPath, ip, {"country", "iso_code"}));
  setIf(out.country_name, mmdb(ctx, dbPath, ip, {"country", "names", "en"}));
}

void applyCity(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out) {
  // Country members are taken from the city file too; a country database queried afterwards
  // overwrites them.
  applyCountry(ctx, dbPath, ip, out);
  setIf(out.city, mmdb(ctx, dbPath, ip, {"city", "names", "en"}));
  setIf(out.region, mmdb(ctx, dbPath, ip, {"subdivisions", "0", "names", "en"}));
  setIf(out.latitude, mmdb(ctx, dbPath, ip, {"location", "latitude"}));
  setIf(out.longitude, mmdb(ctx, dbPath, ip, {"location", "longitude"}));
}

void applyASN(const util::Context& ctx, const std::string& dbPath, const std::string& ip, geoip::Lookup& out) {
  std::string n = mmdb(ctx, dbPath, ip, {"autonomous_system_number"});
  // The check leaves asn untouched on a failed query, but an answer that is not numeric still sets
  // it to 0.
  if (!n.empty()) out.asn = leadingInt64(n);
  setIf(out.organization, mmdb(ctx, dbPath, ip, {"autonomous_system_organization"}));
}

geoip::Lookup Collector::fallback() const {
  geoip::Lookup l;
  l.schema = kLookupSchema;
  l.country_code = cfg_.Fallback.CountryCode;
  l.country_name = cfg_.Fallback.CountryName;
  l.city = cfg_.Fallback.City;
  l.region = cfg_.Fallback.Region;
  l.latitude = cfg_.Fallback.Latitude;
  l.longitude = cfg_.Fallback.Longitude;
  l.asn = cfg_.Fallback.ASN;
  l.organization = cfg_.Fallback.Organization;
  l.source = kSourceFallback;
  return l;
}

Status Collector::Collect() const {
  Status s;
  s.schema = kStatusSchema;
  s.provider = "maxmind";
  s.databaseDirectory = cfg_.DBDir;
  s.fallback = fallback();
  std::string mode = util::ToLowerASCII(cfg_.Enabled);
  // Only "false" or "disabled", in any letter case, switch it off; empty or any other word
  // enables.
  s.enabled = !(mode == "false" || mode == "disabled");
  s.databases["country"] = db("GeoLite2-Country", cfg_.CountryDB);
  s.databases["city"] = db("GeoLite2-City", cfg_.CityDB);
  s.databases["asn"] = db("GeoLite2-ASN", cfg_.ASNDB);
  // One valid file out of the three is enough.
  s.available = std::any_of(s.databases.begin(), s.databases.end(), [](const auto& kv) { return kv.second.valid; });
  s.active = s.enabled && s.available;
  s.source = s.active ? kSourceLocal : kSourceFallback;
  // Tested on available, not active, so a disabled setup without files still reports the error.
  if (cfg_.Strict && !s.available) {
    s.errors.push_back(model::ErrorItem{"geoip", "strict mode enabled but no valid GeoIP database is available"});
  }
  return s;
}

geoip::Lookup Collector::Lookup(const util::Context& ctx, const std::string& ip) const {
  // A new engine is made from cfg_ on each call; nothing is kept between calls.
  return NewEngine(cfg_)->Lookup(ctx, ip);
}

std::map<std::string, json::Any> Status::Summary() const {
  std::map<std::string, json::Any> m;
  m["schema"] = json::Any(std::string(kSummarySchema));
  m["enabled"] = json::Any(enabled);
  m["provider"] = json::Any(provider);
  m["available"] = json::Any(available);
  m["active"] = json::Any(active);
  m["source"] = json::Any(source);
  m["databases"] = json::Any(databases);
  return m;
}

}  // namespace gatewarden::geoip
