#include "internal/collectors/geoip/enrich.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "internal/util/ip.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::geoip {

namespace {

GeoLite invalidGeo() {
  GeoLite g;
  g.Source = kGeoInvalidSource;
  return g;
}

// The cache key of an address (its canonical text, so every spelling of
// one address is one lookup), or "" when it cannot be looked up.
std::string geoKey(std::string_view addr) {
  std::string_view t = util::TrimSpace(addr);
  if (t.empty() || t == "-" || !util::ValidIP(t)) return {};
  return util::CanonicalIP(t);
}

}  // namespace

const Engine& GeoCache::engine(const config::GeoIPConfig& cfg) {
  if (!engine_) engine_ = NewEngine(cfg);
  return *engine_;
}

GeoLite fromLookup(const geoip::Lookup& l) {
  GeoLite g;
  g.CountryCode = l.country_code;
  g.CountryName = l.country_name;
  g.City = l.city;
  g.Region = l.region;
  g.ASN = l.asn;
  g.Organization = l.organization;
  g.Source = l.source;
  return g;
}

GeoLite lookup(const util::Context& ctx, std::string_view addr, GeoCache& cache, const config::GeoIPConfig& geo) {
  std::string k = geoKey(addr);
  if (k.empty()) return invalidGeo();
  if (auto it = cache.find(k); it != cache.end()) return it->second;
  // Once the request has ended, a lookup's tool runs are refused or killed,
  // and what it would give is the fallback dressed as a database answer:
  // such an address is marked as not looked up instead.
  GeoLite cut;
  cut.Source = kGeoCutSource;
  if (ctx.Done()) return cut;
  GeoLite g = fromLookup(cache.engine(geo).Lookup(ctx, k));
  if (ctx.Done()) return cut;
  cache.emplace(std::move(k), g);
  return g;
}

void prefetchGeo(const util::Context& ctx, const std::vector<std::string>& addrs, GeoCache& cache,
                 const config::GeoIPConfig& geo) {
  if (addrs.size() < 2) return;  // a single lookup gains nothing from a pool
  const Engine& engine = cache.engine(geo);
  if (!engine.RunsTool()) return;  // in process: each lookup is cheap on its own
  // Each distinct valid address the cache lacks, in order of first
  // appearance.
  std::vector<std::string> todo;
  std::unordered_set<std::string> queued;
  for (const auto& a : addrs) {
    std::string key = geoKey(a);
    if (key.empty() || cache.count(key) || !queued.insert(key).second) continue;
    todo.push_back(std::move(key));
  }
  if (todo.size() < 2) return;
  // Without a usable database every lookup is the fallback answer, made
  // without running anything: nothing to win by doing them ahead.
  if (!New(geo).Collect().active) return;

  // Each lookup runs its tool queries one after another; distinct
  // addresses run side by side on a few threads (the work is waiting on
  // child processes, not computing).
  constexpr std::size_t kWorkers = 4;
  const std::size_t workers = std::min(kWorkers, todo.size());
  std::vector<GeoLite> results(todo.size());
  std::vector<char> done(todo.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) {
        if (ctx.Done()) return;
        results[i] = fromLookup(engine.Lookup(ctx, todo[i]));
        done[i] = 1;
      }
    } catch (...) {
      // A lookup that could not be made (no thread, no memory) is left to
      // the event conversion, which looks it up itself.
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than wanted: the ones started and this one share the work.
  }
  work();
  for (auto& t : pool) t.join();
  // Only complete answers are kept: one cut short by the request's end is
  // left out, as the sequential lookup would never have made it.
  if (ctx.Done()) return;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (done[i]) cache.emplace(std::move(todo[i]), std::move(results[i]));
  }
}

}  // namespace gatewarden::geoip
