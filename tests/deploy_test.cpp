// The monitoring files under deploy/ against the real agent: the alerting
// rules pass promtool's checks and their own rule tests, the dashboard's
// queries are valid PromQL, and every series, label and fixed label value the
// rules and the dashboard name is one that the built agent writes at /metrics.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/collectors/promtext/promtext.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::testsupport {
namespace {

const std::string kSrc = GW_SOURCE_DIR;
const std::string kRules = kSrc + "/deploy/prometheus/gatewarden-alerts.yml";
const std::string kRuleTests = kSrc + "/tests/deploy/gatewarden-alerts.test.yml";
const std::string kDashboard = kSrc + "/deploy/grafana/gatewarden-dashboard.json";

// Labels that Prometheus adds to every scraped series (the target's own and
// the per-edge label of the README's scrape configuration), and its scrape
// health series.
const std::set<std::string> kTargetLabels = {"edge", "instance", "job"};
const std::string kScrapeSeries = "up";

// Runs a shell command; returns its exit status and combined output.
std::pair<int, std::string> shell(const std::string& cmd) {
  ShellResult r = RunShell(cmd + " 2>&1");
  return {r.status, r.out};
}

// name -> label -> values seen, from Prometheus exposition text.
using Series = std::map<std::string, std::map<std::string, std::set<std::string>>>;

Series parseExposition(const std::string& text) {
  Series s;
  for (const auto& [name, samples] : promtext::Parse(text, false).ByName) {
    auto& labels = s[name];
    for (const auto& sample : samples)
      for (const auto& [label, written] : sample.Labels) {
        // The value as the agent meant it: each backslash escape stands for
        // the character after it.
        std::string value;
        for (size_t i = 0; i < written.size(); ++i) {
          if (written[i] == '\\' && i + 1 < written.size()) ++i;
          value += written[i];
        }
        labels[label].insert(value);
      }
  }
  return s;
}

// One /metrics answer of the agent against an edge with every kind of
// map-driven series: upstream peers, cache and limit zones (the telemetry
// fixture), audit and access summaries (the log fixtures); with stubStatus,
// nginx's stub_status page as well.
std::string scrapeText(bool stubStatus) {
  const std::string fx = kSrc + "/tests/fixtures";
  FakeHttpServer nginx;
  auto canned = [&](const std::string& file, const std::string& type) {
    return CannedAnswer{.status = 200, .headers = {{"Content-Type", type}}, .body = ReadFile(fx + "/nginx/" + file)};
  };
  nginx.Set("/api/status", canned("telemetry.json", "application/json"));
  nginx.Set("/status/", canned("status_tree.json", "application/json"));
  nginx.Set("/metrics", canned("metrics.prom", "text/plain; version=0.0.4"));
  nginx.Set("/stub_status", canned("stub_status.txt", "text/plain"));
  TempDir bin;
  bin.Write("nginx", "#!/bin/sh\necho 'nginx: [emerg] no configuration' >&2\nexit 1\n", 0755);
  AgentOptions o;
  o.configYaml = "nginx:\n  statusUrl: " + nginx.url("/api/status") + "\n  statusTreeUrl: " + nginx.url("/status/") +
                 "\n  metricsUrl: " + nginx.url("/metrics") +
                 (stubStatus ? "\n  stubStatusUrl: " + nginx.url("/stub_status") : std::string()) +
                 "\nwaf:\n  auditLogPath: " + fx +
                 "/logs/audit.log\nlogs:\n  accessLogAnalytics:\n    path: " + fx +
                 "/logs/access.jsonl\n  wafAuditLogAnalytics:\n    path: " + fx + "/logs/audit.log\n" +
                 "prometheus:\n  extended: true\n";
  o.pathPrefix = bin.path();
  Agent a(o);
  HttpResponse r = a.Get("/metrics");
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body;
}

Series scrapeAgent() { return parseExposition(scrapeText(true)); }

struct Selector {
  std::string name;
  std::vector<std::pair<std::string, std::string>> equal;  // label="value"
  std::set<std::string> labels;                            // every label matched on
};

// Every series selector of a PromQL text (or any text holding PromQL): a
// known series name, or one starting with "gatewarden_", and its matchers.
std::vector<Selector> selectors(const std::string& text) {
  std::vector<Selector> out;
  static const std::regex name(R"((^|[^A-Za-z0-9_:$.])(gatewarden_[a-z0-9_]+|up)\b)");
  static const std::regex matcher(R"re(\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"\s*,?)re");
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    Selector s{(*it)[2].str(), {}, {}};
    if (s.name == kScrapeSeries && text.compare(it->position(2) + 2, 1, "{") != 0) continue;  // the word "up"
    size_t at = static_cast<size_t>(it->position(2) + it->length(2));
    while (at < text.size() && text[at] == ' ') ++at;
    if (at < text.size() && text[at] == '{') {
      size_t close = text.find('}', at);
      std::string body = text.substr(at + 1, close - at - 1);
      for (std::sregex_iterator m(body.begin(), body.end(), matcher), mend; m != mend; ++m) {
        s.labels.insert((*m)[1].str());
        if ((*m)[2].str() == "=") s.equal.emplace_back((*m)[1].str(), (*m)[3].str());
      }
    }
    out.push_back(s);
  }
  return out;
}

// Label names a text refers to outside selectors: grouping and matching
// clauses, legend templates and alert templates.
std::set<std::string> labelReferences(const std::string& text) {
  std::set<std::string> out;
  static const std::regex clause(R"(\b(by|without|on|ignoring)\s*\(([^)]*)\))");
  static const std::regex word(R"([A-Za-z_][A-Za-z0-9_]*)");
  static const std::regex tmpl(R"(\{\{\s*\$?(?:labels\.)?([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  for (std::sregex_iterator it(text.begin(), text.end(), clause), end; it != end; ++it) {
    const std::string list = (*it)[2].str();
    for (std::sregex_iterator w(list.begin(), list.end(), word), wend; w != wend; ++w) out.insert(w->str());
  }
  for (std::sregex_iterator it(text.begin(), text.end(), tmpl), end; it != end; ++it) {
    const std::string l = (*it)[1].str();
    if (l != "value") out.insert(l);  // {{ $value }} is the sample, not a label
  }
  return out;
}

// What one file's text names that the agent does not write: series names,
// the labels each selector matches on, fixed label values, and every label
// it refers to. Empty when all is well.
std::vector<std::string> problems(const std::string& text, const Series& agent) {
  std::vector<std::string> out;
  std::set<std::string> allLabels = kTargetLabels;
  for (const auto& [name, labels] : agent)
    for (const auto& [l, values] : labels) allLabels.insert(l);
  for (const Selector& s : selectors(text)) {
    if (s.name == kScrapeSeries) {
      for (const auto& l : s.labels)
        if (!kTargetLabels.count(l)) out.push_back("up has no label " + l);
      continue;
    }
    auto it = agent.find(s.name);
    if (it == agent.end()) {
      out.push_back("no series " + s.name);
      continue;
    }
    for (const auto& l : s.labels)
      if (!kTargetLabels.count(l) && !it->second.count(l)) out.push_back(s.name + " has no label " + l);
    for (const auto& [l, v] : s.equal) {
      if (kTargetLabels.count(l) || v.find('$') != std::string::npos) continue;
      auto values = it->second.find(l);
      if (values == it->second.end() || !values->second.count(v))
        out.push_back("no " + s.name + "{" + l + "=\"" + v + "\"}");
    }
  }
  for (const auto& l : labelReferences(text))
    if (!allLabels.count(l)) out.push_back("no series has the label " + l);
  return out;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

json::Value readDashboard() {
  json::ParseResult p = json::Parse(ReadFile(kDashboard), json::NumberMode::Float64);
  EXPECT_FALSE(p.err) << *p.err;
  return p.value;
}

// Every query of the dashboard's panels.
std::vector<std::string> dashboardQueries(const json::Value& dash) {
  std::vector<std::string> out;
  for (const auto& p : dash.get("panels").as_array()) {
    const json::Value* targets = p.find("targets");
    if (targets == nullptr) continue;
    for (const auto& t : targets->as_array()) out.push_back(t.get("expr").as_string());
  }
  return out;
}

// What the dashboard asks of Prometheus, decoded: each query with its legend
// template, and the template variables' queries, one a line.
std::string dashboardPromQL(const json::Value& dash) {
  std::string out;
  for (const auto& p : dash.get("panels").as_array()) {
    const json::Value* targets = p.find("targets");
    if (targets == nullptr) continue;
    for (const auto& t : targets->as_array())
      out += t.get("expr").as_string() + " " + t.get("legendFormat").as_string() + "\n";
  }
  for (const auto& v : dash.get("templating").get("list").as_array())
    if (const json::Value* d = v.find("definition")) out += d->as_string() + "\n";
  return out;
}

// Every family the agent writes (the stub_status ones too) has its HELP and
// TYPE lines and passes promtool's lint without a remark.
TEST(Metrics, PassPromtoolLintWithoutRemark) {
  const std::string text = scrapeText(true);
  ASSERT_NE(text.find("gatewarden_nginx_connections_accepted "), std::string::npos) << text;
  ASSERT_NE(text.find("gatewarden_nginx_upstream_requests_total{"), std::string::npos) << text;
  ASSERT_NE(text.find("gatewarden_waf_audit_rule_hits_total{"), std::string::npos) << text;
  TempDir t;
  t.Write("metrics.txt", text);
  auto [rc, out] = shell("promtool check metrics < " + t.path() + "/metrics.txt");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << out;
  // One HELP and one TYPE line per family, each before the family's samples.
  std::set<std::string> helped, typed, sampled;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string a, b, name;
    if (line.rfind("# HELP ", 0) == 0) {
      w >> a >> b >> name;
      EXPECT_TRUE(helped.insert(name).second) << line;
      EXPECT_EQ(sampled.count(name), 0u) << line;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      w >> a >> b >> name;
      EXPECT_TRUE(typed.insert(name).second) << line;
    } else {
      name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(helped.count(name), 1u) << line;
      EXPECT_EQ(typed.count(name), 1u) << line;
      sampled.insert(name);
    }
  }
  EXPECT_EQ(helped, sampled);
}

TEST(AlertRules, PassPromtoolChecksAndTheirRuleTests) {
  auto [rc, out] = shell("promtool check rules " + kRules);
  EXPECT_EQ(rc, 0) << out;
  std::tie(rc, out) = shell("promtool test rules " + kRuleTests);
  EXPECT_EQ(rc, 0) << out;
}

TEST(AlertRules, NameTheAgentsAlertCodesAndSeverities) {
  const std::string text = ReadFile(kRules);
  // Each alert carries a code and one of the agent's severities.
  static const std::regex code(R"(\n\s+code: ([a-z0-9_]+)\n)");
  static const std::regex severity(R"(\n\s+severity: ([a-z]+)\n)");
  std::set<std::string> codes;
  for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) codes.insert((*it)[1].str());
  for (std::sregex_iterator it(text.begin(), text.end(), severity), end; it != end; ++it)
    EXPECT_TRUE(std::set<std::string>({"critical", "warning", "info"}).count((*it)[1].str())) << (*it)[1].str();
  // The codes whose state /metrics shows each have a rule of their own.
  for (const char* c : {"nginx_api_down", "nginx_5xx_high", "upstream_fails_detected", "cache_hit_ratio_low",
                        "limit_req_rejections", "limit_conn_rejections", "waf_not_installed", "waf_detection_only",
                        "waf_crs_layout_incomplete", "waf_audit_log_missing", "geoip_database_missing",
                        "geoip_config_inactive"})
    EXPECT_TRUE(codes.count(c)) << "no rule for the agent's alert code " << c;
}

TEST(Dashboard, QueriesAreValidPromQL) {
  const json::Value dash = readDashboard();
  std::vector<std::string> queries = dashboardQueries(dash);
  ASSERT_FALSE(queries.empty());

  std::set<double> ids;
  for (const auto& panel : dash.get("panels").as_array()) {
    EXPECT_TRUE(ids.insert(panel.get("id").as_double()).second) << "panel id used twice: " << panel.get("title").as_string();
  }

  // promtool parses every query as the expression of a recording rule, with
  // Grafana's variables replaced by what Grafana would put there.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < queries.size(); ++i) {
    std::string q = std::regex_replace(queries[i], std::regex(R"(\$__rate_interval)"), "5m");
    q = std::regex_replace(q, std::regex(R"(\$edge)"), ".*");
    q = std::regex_replace(q, std::regex("'"), "''");
    rules += "      - record: dashboard:query" + std::to_string(i) + "\n        expr: '" + q + "'\n";
  }
  TempDir t;
  const std::string file = t.Write("dashboard-rules.yml", rules);
  auto [rc, out] = shell("promtool check rules " + file);
  EXPECT_EQ(rc, 0) << out << "\n" << rules;
}

TEST(MonitoringFiles, UseOnlySeriesAndLabelsTheAgentWrites) {
  const Series agent = scrapeAgent();
  ASSERT_TRUE(agent.count("gatewarden_agent_up"));
  // The fixture edge writes each kind of map-driven series.
  for (const char* s : {"gatewarden_nginx_upstream_fails_total", "gatewarden_nginx_cache_responses_total",
                        "gatewarden_nginx_limit_conn_rejected_total", "gatewarden_waf_audit_rule_hits_total",
                        "gatewarden_nginx_access_log_status_total", "gatewarden_agent_alerts_total"})
    ASSERT_TRUE(agent.count(s)) << s;

  const std::string rules = ReadFile(kRules);
  const std::string dash = dashboardPromQL(readDashboard());
  ASSERT_FALSE(selectors(rules).empty());
  EXPECT_EQ(lines(problems(rules, agent)), "") << "gatewarden-alerts.yml";
  EXPECT_EQ(lines(problems(dash, agent)), "") << "gatewarden-dashboard.json";

  // The dashboard shows every series the agent writes, but for the two
  // that repeat gatewarden_waf_available and gatewarden_geoip_available.
  const std::set<std::string> repeats = {"gatewarden_agent_waf_available", "gatewarden_agent_geoip_available"};
  const std::vector<Selector> used = selectors(dash);
  for (const auto& [name, labels] : agent) {
    if (repeats.count(name)) continue;
    bool shown = false;
    for (const auto& s : used) shown = shown || s.name == name;
    EXPECT_TRUE(shown) << "the dashboard does not show " << name;
  }
}

// The check itself catches what it is for.
TEST(MonitoringFiles, CheckCatchesUnknownSeriesLabelsAndValues) {
  const Series agent = parseExposition("gatewarden_waf_mode{mode=\"On\"} 1\ngatewarden_nginx_requests_total 5\n");
  for (const char* bad : {"gatewarden_waf_modes == 1", "gatewarden_waf_mode{mod=\"On\"}",
                          "gatewarden_waf_mode{mode=\"on\"}", "sum by (zone) (gatewarden_nginx_requests_total)",
                          "legend {{mod}} of gatewarden_waf_mode", "up{jobs=\"x\"}"})
    EXPECT_FALSE(problems(bad, agent).empty()) << "not caught: " << bad;
  EXPECT_EQ(lines(problems("sum by (edge) (gatewarden_waf_mode{mode=\"On\",edge=~\"$edge\"}) + up{job=\"g\"}"
                           " {{ $labels.mode }} {{ $value }}",
                           agent)),
            "");
}

}  // namespace
}  // namespace gatewarden::testsupport
