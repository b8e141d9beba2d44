#include "internal/snapshot/snapshot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_http.hpp"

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
  ASSERT_EQ(s.Collectors.size(), Collectors().size());
  for (const CollectorRun& r : s.Collectors) EXPECT_FALSE(r.started) << r.name;
}

// One run recorded per collector of the table, in its order; a source
// switched off is recorded as such and never asked; the others say how
// their run went.
TEST(Collect, RecordsEveryCollectorsRun) {
  testsupport::FakeHttpServer nginx;
  nginx.Set("/stub", {.status = 200,
                      .body = "Active connections: 3\nserver accepts handled requests\n 10 10 42\n"
                              "Reading: 0 Writing: 1 Waiting: 2\n"});
  config::Config cfg;
  cfg.Nginx.StatusURL = nginx.url("/missing");  // answers 404
  cfg.Nginx.StatusTreeURL = "off";
  cfg.Nginx.MetricsURL = "OFF";
  cfg.Nginx.StubStatusURL = nginx.url("/stub");
  cfg.WAF.ConfigPath = cfg.WAF.ModulePath = cfg.WAF.AuditLogPath = "/nonexistent/x";
  cfg.GeoIP.CountryDB = cfg.GeoIP.CityDB = cfg.GeoIP.ASNDB = "/nonexistent/x.mmdb";
  cfg.Logs.AccessLogAnalytics.Path = cfg.Logs.WAFAuditLogAnalytics.Path = "/nonexistent/x.log";
  const Snapshot s = collect(cfg, util::Context::Background());

  std::vector<std::string> names;
  for (const Collector& c : Collectors()) names.emplace_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nginx_api", "nginx_status_tree", "nginx_prometheus", "nginx_stub_status",
                                             "waf", "geoip", "nginx_access_log", "waf_audit_log"}));
  ASSERT_EQ(s.Collectors.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(s.Collectors[i].name, names[i]);

  const CollectorRun* api = s.run("nginx_api");
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->configured && api->started);
  EXPECT_FALSE(api->success);  // 404
  for (const char* off : {"nginx_status_tree", "nginx_prometheus"}) {
    EXPECT_FALSE(s.configured(off)) << off;
    EXPECT_FALSE(s.run(off)->started) << off;
  }
  EXPECT_EQ(nginx.TotalCount(), 2);  // the telemetry document and the page only
  const CollectorRun* stub = s.run("nginx_stub_status");
  EXPECT_TRUE(stub->started && stub->success);
  ASSERT_TRUE(s.StubStatus);
  EXPECT_EQ(s.StubStatus->Requests, 42);
  EXPECT_EQ(s.StubStatus->Waiting, 2);
  for (const CollectorRun& r : s.Collectors) {
    EXPECT_GE(r.seconds, 0) << r.name;
    if (r.configured) {
      EXPECT_TRUE(r.started) << r.name;
    }
  }
  // The logs and the WAF are read on their own lanes, yet land in the record.
  EXPECT_EQ(s.Logs.nginx.file.path, "/nonexistent/x.log");
  EXPECT_EQ(s.WAF.audit.path, "/nonexistent/x");
  // Telemetry down with a page read: nginx is down as before.
  ASSERT_FALSE(s.Alerts.empty());
  EXPECT_EQ(s.Alerts.front().code, "nginx_api_down");
}

// Without a stub_status URL its collector is not configured and the
// snapshot holds no record of it.
TEST(Collect, StubStatusNotConfiguredByDefault) {
  config::Config cfg;
  util::Context ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  const Snapshot s = collect(cfg, ctx);
  EXPECT_FALSE(s.StubStatus);
  EXPECT_FALSE(s.configured("nginx_stub_status"));
  EXPECT_TRUE(s.configured("nginx_api"));
}

}  // namespace
}  // namespace gatewarden::snapshot
