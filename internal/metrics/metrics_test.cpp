/*
 * Tests for metrics rendering: a table of quote() escapes, one full exposition compared sample by
 * sample, an almost empty snapshot, and stub_status plus collector runs. The helper samples()
 * drops every "# " comment line, so the default and extended texts can be compared on their
 * samples alone. expectFamiliesDeclared() walks an extended text with a small state machine: a
 * HELP line, then a TYPE line of the same family, then that family's first sample. The local
 * Render overload builds a Snapshot from separate parts, so each test sets only the sources it
 * needs.
 */
#include "internal/metrics/metrics.hpp"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"

namespace gatewarden::metrics {
namespace {

TEST(Quote, Escapes) {
  // Each case pairs raw input bytes with the exact quoted text quote() must return.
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
  // Streaming c.in names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Parses a JSON literal with NumberMode::Literal and takes its top-level object; used to fill
// live.Raw below.
json::Object doc(const char* text) { return json::Parse(text, json::NumberMode::Literal).value.as_object(); }

// The sample lines of an exposition (its comment lines dropped).
std::string samples(const std::string& text) {
  // Every kept line gets its "\n" back, so the result compares directly with a slice of rendered
  // text.
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind(prefix, 0) == 0 is a starts-with test; only lines beginning "# " are comments here.
    if (line.rfind("# ", 0) != 0) out += line + "\n";
  }
  return out;
}

// Each family has one HELP and one TYPE line (a known type), together and
// right before the family's first sample; a family's later samples may
// follow another family's (an upstream peer's two lines side by side).
void expectFamiliesDeclared(const std::string& text) {
  // declared holds families already announced; pendingHelp and pendingType name a family whose
  // HELP or TYPE has been read but whose first sample has not.
  std::set<std::string> declared;
  std::string pendingHelp, pendingType;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string hash, kind, name, rest;
    if (line.rfind("# HELP ", 0) == 0) {
      // rest is only the first word after the name, so it is empty exactly when the HELP line has
      // no text.
      w >> hash >> kind >> name >> rest;
      // A second HELP before the first one's sample fails this check.
      EXPECT_TRUE(pendingHelp.empty()) << line;
      EXPECT_FALSE(rest.empty()) << "no help text: " << line;
      pendingHelp = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      w >> hash >> kind >> name >> rest;
      // A TYPE with no pending HELP compares against "" and fails, so TYPE without HELP is caught.
      EXPECT_EQ(name, pendingHelp) << line;
      EXPECT_TRUE(rest == "gauge" || rest == "counter" || rest == "untyped") << line;
      pendingType = name;
      continue;
    }
    // The family is everything before the first '{' or space, e.g.
    // "gatewarden_nginx_upstream_requests_total{upstream=..." gives
    // "gatewarden_nginx_upstream_requests_total".
    name = line.substr(0, line.find_first_of("{ "));
    if (!pendingType.empty()) {
      EXPECT_EQ(name, pendingType) << line;
      // insert().second is false when the family was already in the set, i.e. it was declared a
      // second time.
      EXPECT_TRUE(declared.insert(name).second) << "declared twice: " << name;
      pendingHelp.clear();
      pendingType.clear();
    }
    // Runs for every sample, so a later sample that follows another family's lines still passes as
    // long as its family was declared earlier.
    EXPECT_EQ(declared.count(name), 1u) << "sample before its HELP/TYPE: " << line;
  }
}

// The exposition of a snapshot holding these records.
std::string Render(const std::string& version, const std::string& commit, const std::string& stream,
                   const std::string& status, const nginx::Live& live, const waf::Status& waf,
                   const geoip::Status& geo, const logs::Overview& logs, const std::vector<model::Alert>& alerts,
                   bool extended = false) {
  // Fields that are not set keep their defaults: no StubStatus and no Collectors.
  snapshot::Snapshot s;
  s.Status = status;
  s.Live = live;
  s.WAF = waf;
  s.GeoIP = geo;
  s.Logs = logs;
  s.Alerts = alerts;
  // RenderOptions{extended} sets its single bool by aggregate initialization.
  return metrics::Render(version, commit, stream, s, RenderOptions{extended});
}

// By default the exposition is the whole text below, gatewarden_agent_up
// alone described; extended, every family is described and the samples
// stay exactly as they are.
TEST(Render, WholeExposition) {
  nginx::Live live;
  live.Available = true;
  live.Connections.RequestsTotal = 1000;
  live.Connections.ActiveRequests = 3;
  live.Connections.Responses = {1, 900, 20, 19, 60};
  // The peers test name choice: "peer" wins over "server", fails come from health.fails (2) rather
  // than current_fails (9), the string "5" still counts as 5, a null peer falls back to server,
  // and the non-object "junk" yields peer="" with zeros. "nopeers", whose peers is an object,
  // yields no lines at all.
  live.Raw = doc(R"({
    "upstreams": {"groups": {"app": {"peers": [
        {"peer": "10.0.0.1:80", "server": "ignored", "requests": 7, "current_fails": 9, "health": {"fails": 2}},
        {"server": "10.0.0.2:80", "requests": "5"},
        {"peer": null, "server": "10.0.0.3:80"},
        "junk"]},
      "nopeers": {"peers": {}}}},
    "cache": {"zones": {"z\"1": {"responses": {"hit": 4, "miss": 1, "HIT": 99}}}}})");
  live.Limits.LimitReqZones = {{"perip", 12}};
  // The newline in this zone name must come out as \n inside the label value.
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
  // Counted per severity, so the two warnings give 2; the expected lines list severities in name
  // order.
  const std::vector<model::Alert> alerts = {
      {"warning", "a", "", "", {}}, {"info", "b", "", "", {}}, {"critical", "c", "", "", {}},
      {"warning", "d", "", "", {}}};
  // An empty commit still produces commit="", and the quotes in the stream are escaped.
  const std::string text = Render("0.9.6", "", "Quorix \"C\"", "critical", live, waf, geo, lo, alerts);
  const std::string head =
      "# HELP gatewarden_agent_up GateWarden agent process health.\n"
      "# TYPE gatewarden_agent_up gauge\n";
  // The text must begin with gatewarden_agent_up's HELP, TYPE and sample, in that order.
  ASSERT_EQ(text.rfind(head + "gatewarden_agent_up 1\n", 0), 0u);
  // In default mode the text after the head equals its sample lines, so no other comment line
  // exists.
  EXPECT_EQ(samples(text), text.substr(head.size())) << "a comment line besides gatewarden_agent_up's";
  const std::string extended = Render("0.9.6", "", "Quorix \"C\"", "critical", live, waf, geo, lo, alerts, true);
  EXPECT_EQ(extended.rfind(head + "gatewarden_agent_up 1\n", 0), 0u);
  expectFamiliesDeclared(extended);
  // Extended mode may only add comment lines; the samples must match exactly.
  EXPECT_EQ(samples(extended), samples(text));
  // The samples, every one in its place.
  EXPECT_EQ(samples(text),
            R"(gatewarden_agent_up 1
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
  // The lower-case mode matches none of the listed modes; in the expected lines below even
  // "unknown" stays 0, so the match is case-sensitive.
  waf::Status waf;
  waf.mode = "detectiononly";
  const std::string text = Render("v", "c", "s", "warning", nginx::Live{}, waf, geoip::Status{}, logs::Overview{}, {});
  // With no alerts and an empty Raw document these families are left out, not written as zeros.
  EXPECT_EQ(text.find("gatewarden_agent_alerts_total"), std::string::npos);
  EXPECT_EQ(text.find("upstream"), std::string::npos);
  EXPECT_EQ(text.find("cache_responses"), std::string::npos);
  EXPECT_EQ(text.find("limit_"), std::string::npos);
  // Literals joined without commas are one string, so each such entry also checks that its lines
  // are adjacent and in this order.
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
  // The last byte of the text must be a line feed.
  EXPECT_EQ(text.back(), '\n');
}

// stub_status's counters after nginx's other lines; each configured
// collector's run at the end, the ones switched off left out, a run that was
// cut before it started reported as failed.
TEST(Render, StubStatusAndCollectorRuns) {
  snapshot::Snapshot s;
  s.StubStatus.emplace();
  s.StubStatus->Available = true;
  s.StubStatus->Accepted = 10;
  s.StubStatus->Handled = 9;
  s.StubStatus->Active = 4;
  s.StubStatus->Reading = 1;
  s.StubStatus->Writing = 2;
  s.StubStatus->Waiting = 1;
  s.StubStatus->Requests = 77;
  // Judging by the expected output, the entry whose flags are all false is left out; among the
  // other three, success follows the third flag and duration the last value.
  s.Collectors = {{"nginx_api", true, true, true, 0.25},
                  {"nginx_status_tree", false, false, false, 0},
                  {"nginx_stub_status", true, true, false, 0.5},
                  {"waf", true, false, false, 0}};
  // Default options must write no collector series at all.
  EXPECT_EQ(metrics::Render("v", "c", "s", s).find("gatewarden_collector_"), std::string::npos)
      << "collector runs are written only in the extended exposition";
  const std::string text = metrics::Render("v", "c", "s", s, RenderOptions{true});
  expectFamiliesDeclared(text);
  // Ending with "gatewarden_waf_available 0" pins the stub block right after nginx's other lines
  // and before the WAF families.
  const std::string stub =
      "gatewarden_nginx_connections_accepted 10\ngatewarden_nginx_connections_handled 9\n"
      "gatewarden_nginx_connections_active 4\ngatewarden_nginx_connections_reading 1\n"
      "gatewarden_nginx_connections_writing 2\ngatewarden_nginx_connections_waiting 1\n"
      "gatewarden_nginx_http_requests_total 77\ngatewarden_waf_available 0\n";
  EXPECT_NE(samples(text).find(stub), std::string::npos) << text;
  // First every duration, then every success, each in Collectors order; together they must close
  // the exposition.
  const std::string runs =
      "gatewarden_collector_duration_seconds{collector=\"nginx_api\"} 0.25\n"
      "gatewarden_collector_duration_seconds{collector=\"nginx_stub_status\"} 0.5\n"
      "gatewarden_collector_duration_seconds{collector=\"waf\"} 0\n"
      "gatewarden_collector_success{collector=\"nginx_api\"} 1\n"
      "gatewarden_collector_success{collector=\"nginx_stub_status\"} 0\n"
      "gatewarden_collector_success{collector=\"waf\"} 0\n";
  const std::string all = samples(text);
  // Guards the substr below against a text shorter than the expected tail.
  ASSERT_GE(all.size(), runs.size());
  EXPECT_EQ(all.substr(all.size() - runs.size()), runs) << text;

  // Not read: no stub_status series at all (no made-up zeros).
  s.StubStatus->Available = false;
  // The optional is still engaged, yet Available=false must suppress every connections series.
  EXPECT_EQ(metrics::Render("v", "c", "s", s, RenderOptions{true}).find("gatewarden_nginx_connections"),
            std::string::npos);
}

}  // namespace
}  // namespace gatewarden::metrics
