#include "internal/collectors/logs/fields.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/json/encode.hpp"

namespace gatewarden::logs {

namespace {

// A double in Go's %v form: the shortest digits that read back, in exponent
// form (two exponent digits at least) when the exponent is below -4 or 6 or
// more, else plain.
std::string formatNumber(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Compact JSON text of arrays and objects met where text is expected.
void compact(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      break;
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::Kind::Number:
      out += v.number_is_literal() ? v.number_text() : json::FormatFloat(v.as_double());
      break;
    case json::Kind::String:
      out += json::QuoteString(v.as_string());
      break;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) out += ',';
        first = false;
        compact(x, out);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        out += json::QuoteString(k);
        out += ':';
        compact(x, out);
      }
      out += '}';
      break;
    }
  }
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

GeoLite invalidGeo() {
  GeoLite g;
  g.Source = kGeoInvalidSource;
  return g;
}

// The cache key of an address, or "" when it cannot be looked up.
std::string_view geoKey(std::string_view addr) {
  std::string_view t = util::TrimSpace(addr);
  if (t.empty() || t == "-" || !geoip::validIP(std::string(t))) return {};
  return t;
}

}  // namespace

const json::Value* firstPresent(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const json::Value* v = obj.find(k)) return v;
  }
  return nullptr;
}

std::string firstStr(const json::Object& obj, std::initializer_list<std::string_view> keys) {
  return str(firstPresent(obj, keys));
}

std::string str(const json::Value* v) { return v ? str(*v) : std::string(); }

std::string str(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return {};
    case json::Kind::String:
      return v.as_string();
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::Number: {
      const double d = v.as_double();
      // A number beyond any double is held as its text: give that text.
      if (v.number_is_literal() && !std::isfinite(d)) return v.number_text();
      return formatNumber(d);
    }
    case json::Kind::Array:
    case json::Kind::Object: {
      std::string out;
      compact(v, out);
      return out;
    }
  }
  return {};
}

double f64(const json::Value* v) { return v ? f64(*v) : 0; }

double f64(const json::Value& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.as_double();
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    // An optional sign (from_chars takes only '-' itself).
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return 0;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
  }
  return std::isfinite(d) ? d : 0;
}

GeoLite lookup(const util::Context& ctx, std::string_view addr, GeoCache& cache, const config::GeoIPConfig& geo) {
  std::string_view key = geoKey(addr);
  if (key.empty()) return invalidGeo();
  std::string k(key);
  if (auto it = cache.find(k); it != cache.end()) return it->second;
  // Once the request has ended, a lookup's tool runs are refused or killed,
  // and what it would give is the fallback dressed as a database answer:
  // such an address is marked as not looked up instead.
  GeoLite cut;
  cut.Source = kGeoCutSource;
  if (ctx.Done()) return cut;
  GeoLite g = fromLookup(geoip::New(geo).Lookup(ctx, k));
  if (ctx.Done()) return cut;
  cache.emplace(std::move(k), g);
  return g;
}

void prefetchGeo(const util::Context& ctx, const std::vector<std::string>& addrs, GeoCache& cache,
                 const config::GeoIPConfig& geo) {
  std::vector<std::string> todo;
  for (const auto& a : addrs) {
    std::string_view key = geoKey(a);
    if (key.empty()) continue;
    std::string k(key);
    if (cache.count(k) || std::find(todo.begin(), todo.end(), k) != todo.end()) continue;
    todo.push_back(std::move(k));
  }
  if (todo.size() < 2) return;  // a single lookup gains nothing from a pool
  const geoip::Collector c = geoip::New(geo);
  // Without a usable database every lookup is the fallback answer, made
  // without running anything: nothing to win by doing them ahead.
  if (!c.Collect().active) return;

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
        results[i] = fromLookup(c.Lookup(ctx, todo[i]));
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

}  // namespace gatewarden::logs
