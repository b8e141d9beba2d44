#include "internal/snapshot/snapshot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gatewarden::snapshot {
namespace {

TEST(OverallStatus, WorstSeverityWins) {
  struct Case {
    std::vector<std::string> severities;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{"info", "info"}, "ok"},
      {{"info", "warning", "warning"}, "warning"},
      {{"warning", "warning", "critical", "info"}, "critical"},
      {{"critical", "warning"}, "critical"},
      {{"bogus"}, "ok"},
  };
  for (const auto& c : cases) {
    std::vector<model::Alert> alerts;
    for (const auto& s : c.severities) alerts.push_back(model::Alert{s, "c", "m", "s", {}});
    EXPECT_EQ(overallStatus(alerts), c.want);
  }
}

// A client that is already gone: nothing is fetched or run, yet the record
// is complete and its alerts follow from what was (not) collected.
TEST(Collect, EndedContextStartsNothing) {
  config::Config cfg;
  cfg.Nginx.StatusURL = "http://127.0.0.1:9/status";
  cfg.GeoIP.CountryDB = cfg.GeoIP.CityDB = cfg.GeoIP.ASNDB = "/nonexistent/x.mmdb";
  util::Context ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  const Snapshot s = collect(cfg, ctx);
  EXPECT_FALSE(s.Live.Available);
  EXPECT_TRUE(s.StatusTree.Errors.empty());  // never tried
  EXPECT_TRUE(s.WAF.schema.empty());
  EXPECT_FALSE(s.Logs.nginx.file.exists);
  ASSERT_FALSE(s.Alerts.empty());
  EXPECT_EQ(s.Alerts.front().code, "nginx_api_down");
  EXPECT_EQ(s.Status, "critical");
}

}  // namespace
}  // namespace gatewarden::snapshot
