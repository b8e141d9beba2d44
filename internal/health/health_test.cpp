/*
 * Tests Checks through a helper that places five records in an otherwise default Snapshot. With no
 * stub status record, every result has exactly five entries. doc encodes the checks the way the
 * health document writes them.
 */
#include "internal/health/health.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/encode.hpp"

namespace gatewarden::health {
namespace {

// The checks of a snapshot holding these records.
std::vector<model::HealthCheck> Checks(const nginx::Live& live, const nginx::StatusTree& tree,
                                       const nginx::PrometheusScrape& prom, const waf::Status& waf,
                                       const geoip::Status& geo) {
  snapshot::Snapshot s;
  s.Live = live;
  s.StatusTree = tree;
  s.Prometheus = prom;
  s.WAF = waf;
  s.GeoIP = geo;
  return health::Checks(s);
}

// The checks as the health document writes them.
std::string doc(const nginx::Live& live, const nginx::StatusTree& tree, const nginx::PrometheusScrape& prom,
                const waf::Status& waf, const geoip::Status& geo) {
  // The fallback text makes a failed encoding show up as a readable mismatch instead of an empty
  // optional.
  return json::Encode(Checks(live, tree, prom, waf, geo)).value_or("encode failed");
}

TEST(Checks, NothingReachable) {
  nginx::Live live;
  live.Errors = {{"nginx.status", "connection refused"}, {"nginx.status", "second"}};
  nginx::StatusTree tree;
  tree.Errors = {{"nginx.status_tree", "tree refused"}};
  nginx::PrometheusScrape prom;
  prom.Errors = {{"nginx.prometheus", "prom refused"}};
  waf::Status waf;
  waf.mode = "unknown";
  geoip::Status geo;
  geo.source = "fallback_no_database";
  geo.errors = {{"geoip", "strict mode enabled but no valid GeoIP database is available"}};
  // The expected text shows only the first of two errors as the message. Entries have no message
  // key when there is no error, and no details key when there are no details. The details keys
  // appear alphabetically rather than in the order Checks sets them.
  EXPECT_EQ(doc(live, tree, prom, waf, geo), R"([
  {
    "name": "nginx_api",
    "status": "unknown",
    "message": "connection refused"
  },
  {
    "name": "nginx_status_tree",
    "status": "unknown",
    "message": "tree refused"
  },
  {
    "name": "nginx_prometheus",
    "status": "unknown",
    "message": "prom refused"
  },
  {
    "name": "waf",
    "status": "unknown",
    "details": {
      "enabled": false,
      "mode": "unknown"
    }
  },
  {
    "name": "geoip",
    "status": "unknown",
    "message": "strict mode enabled but no valid GeoIP database is available",
    "details": {
      "available": false,
      "source": "fallback_no_database"
    }
  }
]
)");
}

// active is set to enabled && available here. The second row shows GeoIP "unknown" although its
// database is available, and the last check confirms that details still report it.
TEST(Checks, StatusPerComponent) {
  struct Case {
    const char* name;
    bool live, tree, prom, waf, geoEnabled, geoAvailable;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all there", true, true, true, true, true, true, {"ok", "ok", "ok", "ok", "ok"}},
      {"databases but GeoIP disabled", true, true, true, true, false, true, {"ok", "ok", "ok", "ok", "unknown"}},
      {"only the tree", false, true, false, false, true, false,
       {"unknown", "ok", "unknown", "unknown", "unknown"}},
  };
  for (const auto& c : cases) {
    nginx::Live live;
    live.Available = c.live;
    nginx::StatusTree tree;
    tree.Available = c.tree;
    nginx::PrometheusScrape prom;
    prom.Available = c.prom;
    waf::Status waf;
    waf.available = c.waf;
    geoip::Status geo;
    geo.enabled = c.geoEnabled;
    geo.available = c.geoAvailable;
    geo.active = c.geoEnabled && c.geoAvailable;
    const auto checks = Checks(live, tree, prom, waf, geo);
    std::vector<std::string> got;
    for (const auto& k : checks) got.push_back(k.status);
    EXPECT_EQ(got, c.want) << c.name;
    // Index 4 is geoip, the fifth check in the fixed order.
    EXPECT_EQ(checks[4].details.find("available")->as_bool(), c.geoAvailable) << c.name;
  }
}

// An available WAF whose engine is off is "ok"; errors never downgrade it, and only the first of
// them becomes the message.
TEST(Checks, WAFWithEngineOffIsOK) {
  waf::Status waf;
  waf.available = true;
  waf.enabled = false;
  waf.mode = "Off";
  waf.errors = {{"waf.config", "open /etc/modsecurity/modsecurity.conf: permission denied"}, {"waf.x", "other"}};
  // The empty records stand for unreachable nginx sources and a GeoIP with nothing set.
  const auto checks = Checks({}, {}, {}, waf, {});
  EXPECT_EQ(checks[3].status, "ok");
  EXPECT_EQ(checks[3].message, "open /etc/modsecurity/modsecurity.conf: permission denied");
  EXPECT_EQ(checks[3].details.find("mode")->as_string(), "Off");
  EXPECT_FALSE(checks[3].details.find("enabled")->as_bool());
}

}  // namespace
}  // namespace gatewarden::health
