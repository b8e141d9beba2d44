// The in-process GeoIP engine against its floors, side by side:
//   - 5,000 distinct addresses enriched the way a log read enriches its
//     clients (a fresh per-request cache, every address looked up once);
//   - one lookup through the engine against a bare libmaxminddb loop doing
//     the same work (MMDB_lookup_string on each database and the same ten
//     data gets, their values copied out as text);
//   - for the record, a few lookups through the mmdblookup engine.
// Rounds of the alternatives alternate so that machine noise hits both
// alike; medians and ratios are printed.
//
// usage: geo_library_bench <database dir> [rounds]
#include <maxminddb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/support/median.hpp"
#include "internal/collectors/geoip/engine.hpp"
#include "internal/collectors/geoip/enrich.hpp"

namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;
using namespace gatewarden;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Distinct addresses: a third inside the test databases' networks (81.2.69.x,
// 2.125.160.x, 89.160.20.x, 1.128.x.x, 216.160.83.x ...), the rest anywhere.
std::vector<std::string> distinctAddresses(std::size_t n) {
  const char* inside[] = {"81.2.69.", "2.125.160.", "89.160.20.", "1.128.0.", "216.160.83.", "67.43.156.",
                          "175.16.199.", "202.196.224.", "149.101.100.", "12.81.92."};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  std::vector<std::string> seen;
  while (out.size() < n) {
    std::string a;
    if (out.size() % 3 == 0) {
      a = std::string(inside[rng() % 10]) + std::to_string(rng() % 256);
    } else {
      a = std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
          "." + std::to_string(rng() % 256);
    }
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    out.push_back(a);
  }
  return out;
}

struct Bare {
  MMDB_s city{}, country{}, asn{};
};

std::string text(const MMDB_entry_data_s& d) {
  if (!d.has_data) return "";
  char buf[64];
  switch (d.type) {
    case MMDB_DATA_TYPE_UTF8_STRING:
      return std::string(d.utf8_string, d.data_size);
    case MMDB_DATA_TYPE_DOUBLE:
      std::snprintf(buf, sizeof buf, "%f", d.double_value);
      return buf;
    case MMDB_DATA_TYPE_UINT32:
      return std::to_string(d.uint32);
    default:
      return "";
  }
}

// The same work as one engine lookup, with nothing around it.
std::size_t bareLookup(const Bare& b, const std::string& ip) {
  static const char* const paths[][5] = {{"country", "iso_code", nullptr},
                                         {"country", "names", "en", nullptr},
                                         {"city", "names", "en", nullptr},
                                         {"subdivisions", "0", "names", "en", nullptr},
                                         {"location", "latitude", nullptr},
                                         {"location", "longitude", nullptr}};
  static const char* const asnPaths[][2] = {{"autonomous_system_number", nullptr},
                                            {"autonomous_system_organization", nullptr}};
  std::size_t got = 0;
  int gai = 0, err = 0;
  MMDB_entry_data_s d;
  MMDB_lookup_result_s r = MMDB_lookup_string(&b.city, ip.c_str(), &gai, &err);
  if (r.found_entry) {
    for (const auto& p : paths) {
      if (MMDB_aget_value(&r.entry, &d, p) == MMDB_SUCCESS) got += text(d).size();
    }
  }
  r = MMDB_lookup_string(&b.country, ip.c_str(), &gai, &err);
  if (r.found_entry) {
    for (int i = 0; i < 2; ++i) {
      if (MMDB_aget_value(&r.entry, &d, paths[i]) == MMDB_SUCCESS) got += text(d).size();
    }
  }
  r = MMDB_lookup_string(&b.asn, ip.c_str(), &gai, &err);
  if (r.found_entry) {
    for (const auto& p : asnPaths) {
      if (MMDB_aget_value(&r.entry, &d, p) == MMDB_SUCCESS) got += text(d).size();
    }
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: geo_library_bench <database dir> [rounds]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  config::GeoIPConfig cfg;
  cfg.DBDir = dir;
  cfg.CityDB = dir + "/GeoLite2-City-Test.mmdb";
  cfg.CountryDB = dir + "/GeoLite2-Country-Test.mmdb";
  cfg.ASNDB = dir + "/GeoLite2-ASN-Test.mmdb";
  cfg.Engine = geoip::kEngineLibrary;

  Bare bare;
  if (MMDB_open(cfg.CityDB.c_str(), MMDB_MODE_MMAP, &bare.city) != MMDB_SUCCESS ||
      MMDB_open(cfg.CountryDB.c_str(), MMDB_MODE_MMAP, &bare.country) != MMDB_SUCCESS ||
      MMDB_open(cfg.ASNDB.c_str(), MMDB_MODE_MMAP, &bare.asn) != MMDB_SUCCESS) {
    std::fprintf(stderr, "geo_library_bench: cannot open the databases in %s\n", dir.c_str());
    return 1;
  }
  const std::vector<std::string> addrs = distinctAddresses(5000);
  const auto ctx = util::Context::Background();

  std::vector<double> enrich, engineLoop, bareLoop;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    // A request's enrichment: a fresh cache (and engine) per round.
    auto t0 = Clock::now();
    geoip::GeoCache cache;
    for (const auto& a : addrs) sink += geoip::lookup(ctx, a, cache, cfg).Source.size();
    enrich.push_back(ms(Clock::now() - t0));

    auto engine = geoip::NewEngine(cfg);
    t0 = Clock::now();
    for (const auto& a : addrs) sink += engine->Lookup(ctx, a).country_code.size();
    engineLoop.push_back(ms(Clock::now() - t0));

    t0 = Clock::now();
    for (const auto& a : addrs) sink += bareLookup(bare, a);
    bareLoop.push_back(ms(Clock::now() - t0));
  }

  // The tool engine, a few addresses only (ten child processes each).
  config::GeoIPConfig toolCfg = cfg;
  toolCfg.Engine = geoip::kEngineTool;
  auto tool = geoip::NewEngine(toolCfg);
  const int toolAddrs = 20;
  auto t0 = Clock::now();
  for (int i = 0; i < toolAddrs; ++i) sink += tool->Lookup(ctx, addrs[static_cast<std::size_t>(i)]).city.size();
  const double toolPer = ms(Clock::now() - t0) / toolAddrs;

  const double e = Median(enrich), l = Median(engineLoop), b = Median(bareLoop);
  std::printf("geoip library: 5,000 distinct addresses enriched (fresh request cache): median %.2f ms over %d rounds"
              " (goal <= 50 ms)\n",
              e, rounds);
  std::printf("geoip library: one lookup through the engine: %.2f us; bare libmaxminddb loop: %.2f us;"
              " ratio %.2fx (goal <= 1.2x)\n",
              l * 1000 / addrs.size(), b * 1000 / addrs.size(), b > 0 ? l / b : 0);
  std::printf("geoip mmdblookup engine, for the record: %.2f ms per address (%d addresses); 5,000 would take %.1f s\n",
              toolPer, toolAddrs, toolPer * 5);
  std::printf("(checksum %zu)\n", sink);
  MMDB_close(&bare.city);
  MMDB_close(&bare.country);
  MMDB_close(&bare.asn);
  return 0;
}
