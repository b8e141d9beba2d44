#include "internal/collectors/geoip/engine.hpp"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/geoip/database.hpp"
#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/geoip/geoip_test_support.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::geoip {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

const std::string kTestData = std::string(GW_SHARED_DIR) + "/testdata/geoip";
const std::string kCityDB = kTestData + "/GeoLite2-City-Test.mmdb";
const std::string kCountryDB = kTestData + "/GeoLite2-Country-Test.mmdb";
const std::string kASNDB = kTestData + "/GeoLite2-ASN-Test.mmdb";

config::GeoIPConfig noDatabases(const std::string& engine) {
  config::GeoIPConfig c = testing_support::noDatabases();
  c.Engine = engine;
  return c;
}

std::string encode(const Lookup& l) { return json::Encode(l).value_or("<encode failed>"); }

// ---- the networks of a database, by walking its search tree ----

struct Network {
  unsigned char bits[16] = {};  // IPv6 order; an IPv4 database's 4 bytes lead
  int length = 0;
  bool v4 = false;  // an IPv4 database
};

void walk(const MMDB_s* db, uint32_t node, Network prefix, std::set<uint32_t>& seen, std::vector<Network>& out) {
  const int width = db->metadata.ip_version == 6 ? 128 : 32;
  if (!seen.insert(node).second) return;  // an alias of a subtree already walked (IPv4 in IPv6)
  MMDB_search_node_s s;
  if (MMDB_read_node(db, node, &s) != MMDB_SUCCESS) return;
  for (int side = 0; side < 2; ++side) {
    Network n = prefix;
    if (side == 1) n.bits[n.length / 8] |= static_cast<unsigned char>(0x80 >> (n.length % 8));
    n.length++;
    const uint8_t type = side == 0 ? s.left_record_type : s.right_record_type;
    const uint64_t rec = side == 0 ? s.left_record : s.right_record;
    if (type == MMDB_RECORD_TYPE_SEARCH_NODE && n.length < width) {
      walk(db, static_cast<uint32_t>(rec), n, seen, out);
    } else if (type == MMDB_RECORD_TYPE_DATA) {
      out.push_back(n);
    }
  }
}

std::vector<Network> networks(const std::string& path) {
  std::shared_ptr<const Database> db = Database::Open(path);
  if (!db) return {};
  std::vector<Network> out;
  std::set<uint32_t> seen;
  Network root;
  root.v4 = db->handle()->metadata.ip_version == 4;
  walk(db->handle(), 0, root, seen, out);
  return out;
}

// A random address inside n, as text: dotted IPv4 where the network lies in
// the IPv4 part of the tree, else IPv6.
std::string addressIn(const Network& n, std::mt19937_64& rng) {
  unsigned char a[16];
  std::copy(std::begin(n.bits), std::end(n.bits), a);
  const int width = n.v4 ? 32 : 128;
  for (int b = n.length; b < width; ++b) {
    if (rng() & 1) a[b / 8] |= static_cast<unsigned char>(0x80 >> (b % 8));
  }
  char text[INET6_ADDRSTRLEN];
  bool v4tail = !n.v4 && n.length >= 96 && std::all_of(a, a + 12, [](unsigned char c) { return c == 0; });
  if (n.v4) return inet_ntop(AF_INET, a, text, sizeof text);
  if (v4tail) return inet_ntop(AF_INET, a + 12, text, sizeof text);
  return inet_ntop(AF_INET6, a, text, sizeof text);
}

std::string randomV4(std::mt19937_64& rng) {
  unsigned char a[4];
  for (auto& b : a) b = static_cast<unsigned char>(rng());
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a, text, sizeof text);
}

std::string randomV6(std::mt19937_64& rng) {
  unsigned char a[16];
  for (auto& b : a) b = static_cast<unsigned char>(rng());
  if (rng() % 2) a[0] = 0x20, a[1] = static_cast<unsigned char>(rng() % 4);  // often in 2000::/14, like the data
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, text, sizeof text);
}

// Both engines' documents for every address; the differences, described.
std::vector<std::string> differences(const config::GeoIPConfig& base, const std::vector<std::string>& addrs) {
  config::GeoIPConfig toolCfg = base, libCfg = base;
  toolCfg.Engine = kEngineTool;
  libCfg.Engine = kEngineLibrary;
  auto tool = NewEngine(toolCfg);
  auto lib = NewEngine(libCfg);
  auto ctx = util::Context::Background();
  std::vector<std::string> toolDocs(addrs.size());
  // The tool's runs wait on child processes: a few threads share them.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < addrs.size();) toolDocs[i] = encode(tool->Lookup(ctx, addrs[i]));
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 3; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<std::string> diffs;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const std::string libDoc = encode(lib->Lookup(ctx, addrs[i]));
    if (libDoc != toolDocs[i]) diffs.push_back(addrs[i] + "\n  tool:    " + toolDocs[i] + "\n  library: " + libDoc);
  }
  return diffs;
}

// Every network of each test database (one random address inside each,
// looked up with that database alone), then random addresses inside and
// outside them with all three: the library answers exactly as the tool does.
TEST(GeoIPEngineDifferential, EveryNetworkAndRandomAddressesAnswerAsTheTool) {
  std::mt19937_64 rng(20261217);
  std::size_t compared = 0;
  std::vector<std::string> inside;
  for (const auto& [which, path] : std::vector<std::pair<std::string, std::string>>{
           {"city", kCityDB}, {"country", kCountryDB}, {"asn", kASNDB}}) {
    const std::vector<Network> nets = networks(path);
    ASSERT_GT(nets.size(), 100u) << path;
    std::vector<std::string> addrs;
    for (const Network& n : nets) addrs.push_back(addressIn(n, rng));
    inside.insert(inside.end(), addrs.begin(), addrs.begin() + 60);
    config::GeoIPConfig cfg = noDatabases("");
    (which == "city" ? cfg.CityDB : which == "country" ? cfg.CountryDB : cfg.ASNDB) = path;
    const auto diffs = differences(cfg, addrs);
    compared += addrs.size();
    EXPECT_TRUE(diffs.empty()) << which << ": " << diffs.size() << " of " << addrs.size() << " differ, first: "
                               << (diffs.empty() ? "" : diffs.front());
  }
  config::GeoIPConfig all = noDatabases("");
  all.CityDB = kCityDB;
  all.CountryDB = kCountryDB;
  all.ASNDB = kASNDB;
  std::vector<std::string> addrs = inside;
  for (int i = 0; i < 60; ++i) addrs.push_back(randomV4(rng));
  for (int i = 0; i < 60; ++i) addrs.push_back(randomV6(rng));
  // Edges of the address space and texts that are not addresses.
  for (const char* a : {"0.0.0.0", "255.255.255.255", "::", "::1", "::ffff:81.2.69.142", "2002:5102:458e::",
                        "81.2.69.142", "2001:218::", "1.2.3", "not-an-ip", ""})
    addrs.push_back(a);
  const auto diffs = differences(all, addrs);
  compared += addrs.size();
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " of " << addrs.size() << " differ, first: "
                             << (diffs.empty() ? "" : diffs.front());
  std::printf("geoip differential: %zu addresses compared, the two engines' documents equal\n", compared);
}

// Files that are not usable databases answer as the tool does: each of its
// runs fails, so every member keeps its fallback value.
TEST(GeoIPEngineDifferential, BrokenFilesAnswerAsTheTool) {
  TempDir dir;
  const std::string city = ReadFile(kCityDB);
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string(4096, 'x')},
      {"half-written", city.substr(0, city.size() / 2)},
      {"no-metadata-end", city.substr(0, city.size() - 10)},
      {"tree-damaged", std::string(600, '\xff') + city.substr(600)},
  };
  for (const Case& c : cases) {
    config::GeoIPConfig cfg = noDatabases("");
    cfg.CityDB = dir.Write(c.name + "/City.mmdb", c.content);
    cfg.ASNDB = kASNDB;
    const auto diffs = differences(cfg, {"81.2.69.142", "2001:218::1", "1.128.0.0", "8.8.8.8"});
    EXPECT_TRUE(diffs.empty()) << c.name << ": " << (diffs.empty() ? "" : diffs.front());
  }
}

// A database replaced on disk is read by the next engine made; an engine
// made before keeps the version it opened, still open and whole.
TEST(GeoIPLibraryEngine, ReplacedFileIsPickedUpByTheNextEngine) {
  TempDir dir;
  const std::string path = dir.path() + "/City.mmdb";
  auto replace = [&](const std::string& content) {
    const std::string tmp = dir.Write("next.mmdb", content);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  };
  replace(ReadFile(kCityDB));
  config::GeoIPConfig cfg = noDatabases(kEngineLibrary);
  cfg.CityDB = path;
  auto ctx = util::Context::Background();

  auto first = NewEngine(cfg);
  EXPECT_EQ(first->Lookup(ctx, "81.2.69.142").city, "London");
  EXPECT_EQ(SharedDatabase(path), SharedDatabase(path)) << "an unchanged file is opened once";

  const auto before = SharedDatabase(path);
  replace(ReadFile(kCountryDB));  // a database without cities
  auto second = NewEngine(cfg);
  EXPECT_NE(SharedDatabase(path), before);
  const Lookup l = second->Lookup(ctx, "81.2.69.142");
  EXPECT_EQ(l.city, "Nocity");
  EXPECT_EQ(l.country_code, "GB");
  EXPECT_EQ(first->Lookup(ctx, "81.2.69.142").city, "London") << "the older engine's file stays open";

  replace("not a database");
  EXPECT_EQ(SharedDatabase(path), nullptr);
  EXPECT_EQ(NewEngine(cfg)->Lookup(ctx, "81.2.69.142").country_code, "XX");

  // The same content again, a new file: read again.
  replace(ReadFile(kCityDB));
  EXPECT_EQ(NewEngine(cfg)->Lookup(ctx, "81.2.69.142").city, "London");
  std::filesystem::remove(path);
  EXPECT_EQ(SharedDatabase(path), nullptr);
  EXPECT_EQ(NewEngine(cfg)->Lookup(ctx, "81.2.69.142").source, kSourceFallback);
}

// Concurrent lookups on one engine while the file is replaced under them.
TEST(GeoIPLibraryEngine, ConcurrentLookupsWhileTheFileIsReplaced) {
  TempDir dir;
  const std::string path = dir.path() + "/City.mmdb";
  const std::string content = ReadFile(kCityDB);
  ASSERT_EQ(std::rename(dir.Write("v0.mmdb", content).c_str(), path.c_str()), 0);
  config::GeoIPConfig cfg = noDatabases(kEngineLibrary);
  cfg.CityDB = path;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const Lookup l = NewEngine(cfg)->Lookup(util::Context::Background(), "81.2.69.142");
        if (l.city != "London" && l.city != "Nocity") ++wrong;
      }
    });
  }
  for (int v = 1; v <= 40; ++v) {
    const std::string tmp = dir.Write("v" + std::to_string(v) + ".mmdb", content);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The log enrichment through the library engine: each address looked up
// once per request, the same fields as through the tool.
TEST(GeoIPEnrichment, LibraryEngineGivesTheToolsFields) {
  config::GeoIPConfig cfg = noDatabases(kEngineLibrary);
  cfg.CityDB = kCityDB;
  cfg.ASNDB = kASNDB;
  config::GeoIPConfig toolCfg = cfg;
  toolCfg.Engine = kEngineTool;
  auto ctx = util::Context::Background();
  GeoCache libCache, toolCache;
  const std::vector<std::string> addrs = {"81.2.69.142", " 1.128.0.0 ", "2001:218::1", "-", "nope", "81.2.69.142"};
  prefetchGeo(ctx, addrs, libCache, cfg);
  EXPECT_TRUE(libCache.empty()) << "in process, nothing is resolved ahead";
  for (const auto& a : addrs) EXPECT_EQ(lookup(ctx, a, libCache, cfg), lookup(ctx, a, toolCache, toolCfg)) << a;
  EXPECT_EQ(libCache.size(), 3u);
  EXPECT_EQ(libCache.at("81.2.69.142").City, "London");
  EXPECT_EQ(libCache.at("1.128.0.0").ASN, 1221);
}

TEST(GeoIPEngine, KnownNames) {
  for (const char* ok : {"", "mmdblookup", "library"}) EXPECT_TRUE(knownEngine(ok)) << ok;
  for (const char* bad : {"Library", "libmaxminddb", "tool", " library"}) EXPECT_FALSE(knownEngine(bad)) << bad;
}

}  // namespace
}  // namespace gatewarden::geoip
