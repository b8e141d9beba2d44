#include "internal/metrics/metrics.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"

namespace gatewarden::metrics {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\r\a\b\f\v", R"("l1\nl2\tx\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"bad \xff\xc3 utf8", R"("bad \xff\xc3 utf8")"},
      {"Grüße Ünïcødé 日本", "\"Grüße Ünïcødé 日本\""},
      {"nbsp\xc2\xa0 zwsp\xe2\x80\x8b ls\xe2\x80\xa8", R"("nbsp\u00a0 zwsp\u200b ls\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"pua\xf3\xb0\x80\x80", R"("pua\U000f0000")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

json::Object doc(const char* text) { return json::Parse(text, json::NumberMode::Literal).value.as_object(); }

TEST(Render, WholeExposition) {
  nginx::Live live;
  live.Available = true;
  live.Connections.RequestsTotal = 1000;
  live.Connections.ActiveRequests = 3;
  live.Connections.Responses = {1, 900, 20, 19, 60};
  live.Raw = doc(R"({
    "upstreams": {"groups": {"app": {"peers": [
        {"peer": "10.0.0.1:80", "server": "ignored", "requests": 7, "current_fails": 9, "health": {"fails": 2}},
        {"server": "10.0.0.2:80", "requests": "5"},
        {"peer": null, "server": "10.0.0.3:80"},
        "junk"]},
      "nopeers": {"peers": {}}}},
    "cache": {"zones": {"z\"1": {"responses": {"hit": 4, "miss": 1, "HIT": 99}}}}})");
  live.Limits.LimitReqZones = {{"perip", 12}};
  live.Limits.LimitConnZones = {{"conn\nzone", 1}};
  waf::Status waf;
  waf.available = true;
  waf.enabled = true;
  waf.mode = "DetectionOnly";
  waf.crs.available = true;
  waf.crs.rulesCount = 640;
  waf.audit.exists = true;
  geoip::Status geo;
  geo.available = true;
  geo.databases["asn"].valid = true;
  geo.databases["city"].valid = false;
  logs::Overview lo;
  lo.waf.eventsAnalyzed = 5;
  lo.waf.blockingNotEffective = 2;
  lo.waf.actions = {{"blocked", 3}};
  lo.waf.severities = {{"CRITICAL", 4}};
  lo.waf.ruleIds = {{"942100", 4}};
  lo.waf.attackTypes = {{"sqli", 4}};
  lo.waf.countries = {{"DE", 5}};
  lo.nginx.eventsAnalyzed = 10;
  lo.nginx.statusClasses = {{"2xx", 9}, {"4xx", 1}};
  const std::vector<model::Alert> alerts = {
      {"warning", "a", "", "", {}}, {"info", "b", "", "", {}}, {"critical", "c", "", "", {}},
      {"warning", "d", "", "", {}}};
  EXPECT_EQ(Render("0.9.6", "", "Quorix \"C\"", "critical", live, waf, geo, lo, alerts),
            R"(# HELP gatewarden_agent_up GateWarden agent process health.
# TYPE gatewarden_agent_up gauge
gatewarden_agent_up 1
gatewarden_agent_build_info{version="0.9.6",commit="",quorix_stream="Quorix \"C\""} 1
gatewarden_agent_nginx_api_up 1
gatewarden_agent_waf_available 1
gatewarden_agent_geoip_available 1
gatewarden_agent_alerts_total{severity="critical"} 1
gatewarden_agent_alerts_total{severity="info"} 1
gatewarden_agent_alerts_total{severity="warning"} 2
gatewarden_overview_health_status{status="ok"} 0
gatewarden_overview_health_status{status="warning"} 0
gatewarden_overview_health_status{status="critical"} 1
gatewarden_overview_health_status{status="unknown"} 0
gatewarden_overview_health_status{status="disabled"} 0
gatewarden_nginx_requests_total 1000
gatewarden_nginx_active_requests 3
gatewarden_nginx_responses_total{status_class="1xx"} 1
gatewarden_nginx_responses_total{status_class="2xx"} 900
gatewarden_nginx_responses_total{status_class="3xx"} 20
gatewarden_nginx_responses_total{status_class="4xx"} 19
gatewarden_nginx_responses_total{status_class="5xx"} 60
gatewarden_nginx_upstream_requests_total{upstream="app",peer="10.0.0.1:80"} 7
gatewarden_nginx_upstream_fails_total{upstream="app",peer="10.0.0.1:80"} 2
gatewarden_nginx_upstream_requests_total{upstream="app",peer="10.0.0.2:80"} 5
gatewarden_nginx_upstream_fails_total{upstream="app",peer="10.0.0.2:80"} 0
gatewarden_nginx_upstream_requests_total{upstream="app",peer="10.0.0.3:80"} 0
gatewarden_nginx_upstream_fails_total{upstream="app",peer="10.0.0.3:80"} 0
gatewarden_nginx_upstream_requests_total{upstream="app",peer=""} 0
gatewarden_nginx_upstream_fails_total{upstream="app",peer=""} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="hit"} 4
gatewarden_nginx_cache_responses_total{zone="z\"1",status="miss"} 1
gatewarden_nginx_cache_responses_total{zone="z\"1",status="bypass"} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="expired"} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="stale"} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="updating"} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="revalidated"} 0
gatewarden_nginx_cache_responses_total{zone="z\"1",status="dynamic"} 0
gatewarden_nginx_limit_req_rejected_total{zone="perip"} 12
gatewarden_nginx_limit_conn_rejected_total{zone="conn\nzone"} 1
gatewarden_waf_available 1
gatewarden_waf_enabled 1
gatewarden_waf_mode{mode="DetectionOnly"} 1
gatewarden_waf_mode{mode="On"} 0
gatewarden_waf_mode{mode="Off"} 0
gatewarden_waf_mode{mode="unknown"} 0
gatewarden_waf_crs_available 1
gatewarden_waf_crs_configured 0
gatewarden_waf_crs_rules_count 640
gatewarden_waf_audit_log_available 1
gatewarden_waf_audit_events_analyzed 5
gatewarden_waf_blocking_not_effective_total 2
gatewarden_waf_audit_events_total{action="blocked"} 3
gatewarden_waf_audit_rules_total{severity="CRITICAL"} 4
gatewarden_waf_audit_rule_hits_total{rule_id="942100"} 4
gatewarden_waf_audit_attack_type_total{attack_type="sqli"} 4
gatewarden_waf_audit_country_total{country="DE"} 5
gatewarden_nginx_access_log_events_analyzed 10
gatewarden_nginx_access_log_status_total{status_class="2xx"} 9
gatewarden_nginx_access_log_status_total{status_class="4xx"} 1
gatewarden_geoip_available 1
gatewarden_geoip_active 0
gatewarden_geoip_database_valid{database="asn"} 1
gatewarden_geoip_database_valid{database="city"} 0
)");
}

// Telemetry gone, nothing alerted, status warning, a mode in other letter case.
TEST(Render, EmptySources) {
  waf::Status waf;
  waf.mode = "detectiononly";
  const std::string text = Render("v", "c", "s", "warning", nginx::Live{}, waf, geoip::Status{}, logs::Overview{}, {});
  EXPECT_EQ(text.find("gatewarden_agent_alerts_total"), std::string::npos);
  EXPECT_EQ(text.find("upstream"), std::string::npos);
  EXPECT_EQ(text.find("cache_responses"), std::string::npos);
  EXPECT_EQ(text.find("limit_"), std::string::npos);
  for (const char* want : {"gatewarden_agent_nginx_api_up 0\n", "gatewarden_nginx_requests_total 0\n",
                           "gatewarden_nginx_responses_total{status_class=\"5xx\"} 0\n",
                           "gatewarden_overview_health_status{status=\"ok\"} 0\n"
                           "gatewarden_overview_health_status{status=\"warning\"} 1\n"
                           "gatewarden_overview_health_status{status=\"critical\"} 0\n",
                           "gatewarden_waf_mode{mode=\"DetectionOnly\"} 0\n"
                           "gatewarden_waf_mode{mode=\"On\"} 0\n"
                           "gatewarden_waf_mode{mode=\"Off\"} 0\n"
                           "gatewarden_waf_mode{mode=\"unknown\"} 0\n",
                           "gatewarden_waf_audit_events_analyzed 0\n", "gatewarden_geoip_active 0\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace gatewarden::metrics
