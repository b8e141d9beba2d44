// The agent beside a real edge: Debian's nginx with the ModSecurity connector
// and the OWASP Core Rule Set, set up on loopback in a scratch directory by
// scripts/edge.sh (JSON access log, JSON audit log, overlay directory, a
// telemetry service fed by nginx's stub_status), the real mmdblookup with the
// GeoLite2 test databases, and the agent configured by agent.debian.yaml.
// Real requests go to the edge; the tests check what the agent reports.
//
// The engine switch runs the fixed program /usr/sbin/nginx and writes under
// /var/lib, so the agent runs in a private mount namespace where those paths
// are this edge's (scripts/edge.sh isolate): nothing of the host changes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace {

using gatewarden::json::NumberMode;
using gatewarden::json::Parse;
using gatewarden::json::Value;
using namespace gatewarden::testsupport;

const std::string kRepo = GW_SOURCE_DIR;
const std::string kCrsRules = "/usr/share/modsecurity-crs/rules";
const std::string kApi = "/gatewarden/api/v1";
const std::string kOverlayName = "10-quorix-waf-engine.before.conf";

std::string shell(const std::string& cmd) { return RunShell(cmd).out; }

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Value json(const HttpResponse& r) {
  auto p = Parse(r.body, NumberMode::Literal);
  EXPECT_FALSE(p.err) << r.raw;
  return p.value;
}

int64_t num(const Value& v) { return v.is_number() ? std::stoll(v.number_text()) : -1; }

std::vector<std::string> alertCodes(const Value& alerts) {
  std::vector<std::string> codes;
  for (const auto& a : alerts.as_array()) codes.push_back(a.get("code").as_string());
  return codes;
}

const Value* findAlert(const Value& alerts, const std::string& code) {
  for (const auto& a : alerts.as_array())
    if (a.get("code").as_string() == code) return &a;
  return nullptr;
}

// Sends one whole request on a fresh connection and reads the answer until
// the server closes; returns its status, 0 when there is none.
int exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 403 Forbidden"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + answer.find(' ') + 1);
}

// Why a real edge cannot run here, or "" when it can.
std::string edgeUnavailable() {
  for (const char* f : {"/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so",
                        "/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules"})
    if (!exists(f)) return std::string(f) + " is missing (nginx-light, libnginx-mod-http-modsecurity, modsecurity-crs)";
  if (std::system("command -v python3 >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0)
    return "python3 and curl are needed";
  return "";
}

bool namespacesWork() {
  return exists("/etc/nginx/nginx.conf") && exists("/var/log/nginx") &&
         std::system("unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
}

#define REQUIRE_EDGE(isolated)                                                                          \
  do {                                                                                                  \
    if (std::string why = edgeUnavailable(); !why.empty()) GTEST_SKIP() << "no real edge here: " << why; \
    if ((isolated) && !namespacesWork())                                                                \
      GTEST_SKIP() << "private mount namespaces (unshare --mount as root) are not available here";      \
  } while (0)

// The upstream release of the installed CRS package, e.g. 3.3.4.
std::string packagedCrsVersion() {
  std::string v = shell("dpkg-query -W -f='${Version}' modsecurity-crs 2>/dev/null");
  if (auto colon = v.find(':'); colon != std::string::npos) v = v.substr(colon + 1);
  return v.substr(0, v.find_first_of("-+~"));
}

size_t packagedCrsRuleFiles() {
  size_t n = 0;
  if (DIR* d = ::opendir(kCrsRules.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

size_t lineCount(const std::string& path) {
  std::string s = ReadFile(path);
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The console built with the agent under test (next to its binary).
std::string builtUiDir() {
  const std::string bin = GW_AGENT_BIN;
  return bin.substr(0, bin.rfind('/')) + "/ui";
}

// One edge (scripts/edge.sh) and one agent configured for it.
class RealEdge {
 public:
  RealEdge(const std::string& engine, bool isolated) {
    dir_ = root_.path() + "/edge";
    // The edge ends with this test process, even one killed by its time limit.
    // The build under test is the one whose console the edge's agent serves.
    const std::string bin = GW_AGENT_BIN;
    std::string out = shell("GW_BUILD_DIR='" + bin.substr(0, bin.rfind('/')) + "' EDGE_OWNER_PID=" +
                            std::to_string(::getpid()) + " bash " + kRepo +
                            "/scripts/edge.sh start " + dir_ + " " + engine + " 2>&1; echo rc=$?");
    started_ = out.find("rc=0") != std::string::npos;
    if (!started_) {
      ADD_FAILURE() << "the edge did not start:\n" << out;
      return;
    }
    std::istringstream env(ReadFile(dir_ + "/edge.env"));
    for (std::string line; std::getline(env, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);

    AgentOptions ao;
    ao.configYaml = ReadFile(dir_ + "/agent.yaml");
    ao.pathPrefix = dir_ + "/bin";  // `nginx -T` dumps this edge
    if (isolated)
      ao.program = root_.Write("isolated-agent.sh",
                               "#!/bin/sh\nexec bash " + kRepo + "/scripts/edge.sh isolate " + dir_ +
                                   " \"$GW_AGENT_BIN\" \"$@\"\n",
                               0755);
    agent_ = std::make_unique<Agent>(ao);
  }
  ~RealEdge() {
    agent_.reset();
    if (started_) shell("bash " + kRepo + "/scripts/edge.sh stop " + dir_ + " 2>&1");
  }

  bool started() const { return started_ && agent_ && agent_->Running(); }
  Agent& agent() { return *agent_; }
  const std::string& dir() const { return dir_; }
  std::string env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  std::string overlayPath() const { return env("OVERLAY_DIR") + "/" + kOverlayName; }

  // One request to the edge by its name, as a browser would send it (the
  // CRS flags a Host that is a numeric address); returns the status.
  int Send(const std::string& target, const HeaderList& extra = {}, const std::string& body = "") {
    HeaderList h = {{"Host", env("EDGE_HOST")}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
                    {"Accept", "*/*"}, {"Connection", "close"}};
    if (!body.empty()) {
      h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      h.push_back({"Content-Length", std::to_string(body.size())});
    }
    for (const auto& kv : extra) {
      bool replaced = false;
      for (auto& have : h)
        if (have.first == kv.first) have.second = kv.second, replaced = true;
      if (!replaced) h.push_back(kv);
    }
    std::string req = std::string(body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
    req += "\r\n" + body;
    ++sent_;
    return exchange(std::stoi(env("EDGE_PORT")), req);
  }
  int sent() const { return sent_; }

  // The pids of nginx's worker processes: the children of its master.
  std::set<std::string> workers() const {
    const std::string master = std::to_string(std::atoi(ReadFile(dir_ + "/nginx.pid").c_str()));
    std::set<std::string> pids;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks.
        std::string stat = ReadFile("/proc/" + pid + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        if (rest >> state >> ppid && ppid == master) pids.insert(pid);
      }
      ::closedir(d);
    }
    return pids;
  }

  // After a reload: waits until no worker of the old configuration is left
  // and a new one runs, so the next request meets the new rules.
  bool WaitForNewWorkers(const std::set<std::string>& before) const {
    for (int i = 0; i < 400; ++i) {
      auto now = workers();
      bool fresh = !now.empty();
      for (const auto& pid : now) fresh = fresh && before.count(pid) == 0;
      if (fresh) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  TempDir root_;
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Agent> agent_;
  int sent_ = 0;
};

// Attacks of several classes, each one request; in blocking mode each is
// answered 403 and leaves one audit event.
struct Attack {
  const char* name;
  std::string target;
  HeaderList headers;
  std::string body;
};
const std::vector<Attack> kAttacks = {
    {"sqli in the query", "/api/items?id=1%27%20OR%20%271%27%3D%271", {}, ""},
    {"sqli in a form body", "/api/search", {}, "q=1 UNION SELECT username, password FROM users--"},
    {"xss", "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", {}, ""},
    {"path traversal", "/files?name=../../../../etc/passwd", {}, ""},
    {"scanner", "/admin", {{"User-Agent", "sqlmap/1.7.2#stable (https://sqlmap.org)"}}, ""},
    {"sqli through a proxy", "/api/items?id=1%20AND%201%3D1", {{"X-Forwarded-For", "89.160.20.112, 10.0.0.7"}}, ""},
    {"xss through a proxy", "/search?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
     {{"X-Forwarded-For", "216.160.83.56"}}, ""},
};

// ---------------------------------------------------------------- traffic

// ---------------------------------------------------------------- the demo's console

// The value of the last "  key: value" line of a YAML text (later lines win).
std::string lastYamlValue(const std::string& yaml, const std::string& key) {
  std::string value;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  " + key + ": ", 0) == 0) value = line.substr(key.size() + 4);
  return value;
}

// The configuration the edge writes for the demo serves the built console,
// never the console's sources: the page loads its script as JavaScript and
// no file of the source tree is served. Where the build has no console, the
// UI address says so.
void expectBuiltConsole(RealEdge& edge) {
  EXPECT_EQ(lastYamlValue(ReadFile(edge.env("AGENT_YAML")), "staticDir"), builtUiDir());
  Agent& agent = edge.agent();
  for (const std::string source : {"package.json", "src/main.tsx"}) {
    const std::string text = ReadFile(kRepo + "/ui/" + source);
    ASSERT_FALSE(text.empty()) << source;
    EXPECT_NE(agent.Get("/gatewarden/ui/" + source).body, text) << source << " of the sources is served";
  }
  if (!exists(builtUiDir() + "/index.html")) {
    HttpResponse none = agent.Get("/gatewarden/ui/");
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("UI files are not installed"), std::string::npos) << none.body;
    std::printf("note: no web UI in %s (%s): only its absence was checked\n", builtUiDir().c_str(), GW_UI_ABSENT);
    return;
  }
  HttpResponse page = agent.Get("/gatewarden/ui/");
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  const auto tag = html.find("<script type=\"module\"");
  ASSERT_NE(tag, std::string::npos) << html;
  const auto src = html.find("src=\"", tag) + 5;
  std::string script = html.substr(src, html.find('"', src) - src);
  if (script.rfind("./", 0) == 0) script.erase(0, 2);
  EXPECT_EQ(script.find(".tsx"), std::string::npos) << script;
  HttpResponse js = agent.Get("/gatewarden/ui/" + script);
  EXPECT_EQ(js.status, 200) << script;
  EXPECT_NE(js.header("Content-Type").find("javascript"), std::string::npos) << js.header("Content-Type");
}

TEST(RealEdge, TrafficInBlockingModeAndWhatTheAgentReports) {
  REQUIRE_EDGE(false);
  RealEdge edge("On", namespacesWork());
  ASSERT_TRUE(edge.started());
  ASSERT_FALSE(edge.env("GEOIP_DIR").empty()) << "the GeoLite2 test databases (tests/fixtures/geoip) are needed";
  expectBuiltConsole(edge);

  // Ordinary traffic: the cache misses then hits, a 404 of the edge (not
  // audited), a 502 of a dead upstream (audited), a proxied client.
  struct Plain {
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Plain> plain = {{"/", {}, 200},
                                    {"/static/app.js", {}, 200},
                                    {"/static/app.js", {}, 200},
                                    {"/api/items?page=2", {{"Referer", "http://edge.gatewarden.test/"}}, 200},
                                    {"/missing/page", {}, 404},
                                    {"/broken/upstream", {}, 502},
                                    {"/api/items?page=3", {{"X-Forwarded-For", "81.2.69.142"}}, 200}};
  for (const auto& p : plain) EXPECT_EQ(edge.Send(p.target, p.headers), p.status) << p.target;
  for (const auto& a : kAttacks) EXPECT_EQ(edge.Send(a.target, a.headers, a.body), 403) << a.name;
  const int64_t requests = edge.sent();                         // 14
  const int64_t audited = static_cast<int64_t>(kAttacks.size()) + 1;  // the attacks and the 502
  ASSERT_EQ(lineCount(edge.env("ACCESS_LOG")), static_cast<size_t>(requests));
  ASSERT_EQ(lineCount(edge.env("AUDIT_LOG")), static_cast<size_t>(audited));
  Agent& agent = edge.agent();

  // The access log: every request, their classes, the proxied clients.
  Value access = json(agent.Get(kApi + "/nginx/logs/summary?recent=1"));
  EXPECT_EQ(num(access.get("eventsAnalyzed")), requests);
  EXPECT_EQ(num(access.get("statusClasses").get("2xx")), 5);
  EXPECT_EQ(num(access.get("statusClasses").get("4xx")), 8);
  EXPECT_EQ(num(access.get("statusClasses").get("5xx")), 1);
  EXPECT_EQ(num(access.get("upstreamErrors")), 1);
  EXPECT_EQ(num(access.get("cacheStatuses").get("MISS")), 1);
  EXPECT_EQ(num(access.get("cacheStatuses").get("HIT")), 1);
  EXPECT_EQ(num(access.get("countries").get("US")), 1);  // 216.160.83.56, by X-Forwarded-For
  EXPECT_EQ(num(access.get("countries").get("GB")), 1);  // 81.2.69.142
  EXPECT_EQ(num(access.get("methods").get("POST")), 1);

  // The audit log: the attacks blocked, with their rules and categories; the
  // client behind a private proxy hop is the public address it forwarded.
  Value audit = json(agent.Get(kApi + "/waf/audit/summary"));
  EXPECT_EQ(num(audit.get("eventsAnalyzed")), audited);
  EXPECT_EQ(num(audit.get("blocked")), audited);
  EXPECT_EQ(num(audit.get("detected")), 0);
  EXPECT_EQ(audit.find("blockingNotEffective"), nullptr);
  EXPECT_FALSE(audit.get("crsSetupWarning").as_bool());
  // 949110: the CRS's inbound anomaly score blocks every attack.
  EXPECT_EQ(num(audit.get("ruleIds").get("949110")), static_cast<int64_t>(kAttacks.size()));
  for (const char* rule : {"942100", "941100", "930100", "913100"})
    EXPECT_GE(num(audit.get("ruleIds").get(rule)), 1) << rule;
  for (const char* category : {"SQLi", "XSS", "LFI", "scanner"})
    EXPECT_GE(num(audit.get("attackTypes").get(category)), 1) << category;
  EXPECT_EQ(num(audit.get("countries").get("SE")), 1);  // 89.160.20.112 behind 10.0.0.7
  EXPECT_EQ(num(audit.get("countries").get("US")), 1);
  EXPECT_EQ(num(audit.get("asn").get("29518 Bredband2 AB")), 1);
  std::set<std::string> clients;
  for (const auto& t : audit.get("topClientIps").as_array()) clients.insert(t.get("key").as_string());
  EXPECT_EQ(clients, (std::set<std::string>{"127.0.0.1", "89.160.20.112", "216.160.83.56"}));

  Value proxied = json(agent.Get(kApi + "/waf/audit/recent?ip=89.160.20.112"));
  ASSERT_EQ(num(proxied.get("count")), 1) << proxied.get("count").number_text();
  const Value& ev = proxied.get("events").as_array()[0];
  EXPECT_EQ(ev.get("action").as_string(), "blocked_or_interrupted");
  EXPECT_EQ(num(ev.get("status")), 403);
  EXPECT_EQ(ev.get("geoip").get("country_code").as_string(), "SE");
  EXPECT_EQ(ev.get("categories").as_array()[0].as_string(), "SQLi");

  // The WAF and its CRS as installed, and the verdict on blocking.
  const std::string crsVersion = packagedCrsVersion();
  const int64_t crsRules = static_cast<int64_t>(packagedCrsRuleFiles());
  ASSERT_FALSE(crsVersion.empty());
  Value waf = json(agent.Get(kApi + "/waf/status"));
  EXPECT_TRUE(waf.get("enabled").as_bool());
  EXPECT_EQ(waf.get("mode").as_string(), "On");
  EXPECT_TRUE(waf.get("module").get("loaded").as_bool()) << "nginx -T of the edge names the module";
  EXPECT_TRUE(waf.get("crs").get("configured").as_bool());
  EXPECT_EQ(waf.get("crs").get("version").as_string(), crsVersion);
  EXPECT_EQ(num(waf.get("crs").get("rulesCount")), crsRules);
  EXPECT_EQ(waf.get("audit").get("format").as_string(), "JSON");
  EXPECT_TRUE(waf.get("audit").get("exists").as_bool());
  EXPECT_EQ(waf.find("errors"), nullptr);
  Value dash = json(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Blocking effective");
  EXPECT_TRUE(dash.get("blockingReady").as_bool());
  EXPECT_EQ(num(dash.get("window").get("blocked")), audited);

  // The whole picture agrees with the traffic and with itself.
  Value ov = json(agent.Get(kApi + "/overview"));
  const Value& nginx = ov.get("nginx");
  ASSERT_TRUE(nginx.get("available").as_bool());
  EXPECT_EQ(nginx.get("nginxVersion").as_string(), shell("/usr/sbin/nginx -v 2>&1 | sed 's|.*nginx/||; s| .*||' | tr -d '\\n'"));
  const Value& responses = nginx.get("responses");
  EXPECT_EQ(num(responses.get("2xx")), 5);
  EXPECT_EQ(num(responses.get("4xx")), 8);
  EXPECT_EQ(num(responses.get("5xx")), 1);
  // stub_status counts every request nginx served: the edge's, the hops to
  // the application behind it and the telemetry service's own reads.
  const int64_t total = num(nginx.get("requestsTotal"));
  EXPECT_GT(total, requests);
  EXPECT_EQ(num(ov.get("upstreams").get("fails")), 1);
  EXPECT_EQ(num(ov.get("cache").get("hit")), 1);
  EXPECT_EQ(num(ov.get("cache").get("miss")), 1);
  EXPECT_EQ(ov.get("waf").get("mode").as_string(), "On");
  EXPECT_EQ(ov.get("waf").get("crsVersion").as_string(), crsVersion);
  EXPECT_EQ(num(ov.get("waf").get("crsRulesCount")), crsRules);
  EXPECT_TRUE(ov.get("geoip").get("active").as_bool());
  EXPECT_EQ(num(ov.get("logAnalytics").get("nginxAccess").get("eventsAnalyzed")), requests);
  EXPECT_EQ(num(ov.get("logAnalytics").get("wafAudit").get("eventsAnalyzed")), audited);
  EXPECT_TRUE(ov.get("externalCompatibility").get("statusTreeAdapter").as_bool());
  // Alerts: the dead upstream's failure, and the 5xx share only if this one
  // 502 reaches the warning threshold of the requests nginx counted.
  std::vector<std::string> want = {"upstream_fails_detected"};
  if (1.0 / static_cast<double>(total) >= 0.05) want.insert(want.begin(), "nginx_5xx_high");
  EXPECT_EQ(alertCodes(ov.get("alerts")), want);
  ASSERT_NE(findAlert(ov.get("alerts"), "upstream_fails_detected"), nullptr);
  EXPECT_EQ(num(findAlert(ov.get("alerts"), "upstream_fails_detected")->get("details").get("fails")), 1);
  EXPECT_EQ(ov.get("agent").get("status").as_string(), "warning");

  Value alerts = json(agent.Get(kApi + "/alerts"));
  EXPECT_EQ(alertCodes(alerts.get("alerts")), want);
  EXPECT_EQ(alerts.get("status").as_string(), "warning");
  Value health = json(agent.Get(kApi + "/health"));
  for (const auto& c : health.get("checks").as_array())
    EXPECT_EQ(c.get("status").as_string(), "ok") << c.get("name").as_string();

  // /metrics says the same, in text Prometheus reads.
  HttpResponse m = agent.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  for (const std::string& line :
       {std::string("gatewarden_agent_nginx_api_up 1\n"), std::string("gatewarden_waf_mode{mode=\"On\"} 1\n"),
        std::string("gatewarden_nginx_responses_total{status_class=\"5xx\"} 1\n"),
        "gatewarden_waf_crs_rules_count " + std::to_string(crsRules) + "\n",
        "gatewarden_waf_audit_events_analyzed " + std::to_string(audited) + "\n",
        "gatewarden_nginx_access_log_events_analyzed " + std::to_string(requests) + "\n",
        "gatewarden_waf_audit_rule_hits_total{rule_id=\"949110\"} " + std::to_string(kAttacks.size()) + "\n",
        std::string("gatewarden_waf_audit_country_total{country=\"SE\"} 1\n"),
        std::string("gatewarden_nginx_cache_responses_total{zone=\"static\",status=\"hit\"} 1\n"),
        std::string("gatewarden_overview_health_status{status=\"warning\"} 1\n"),
        std::string("gatewarden_geoip_active 1\n")})
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
  EXPECT_NE(m.body.find("gatewarden_nginx_upstream_fails_total{upstream=\"broken\",peer=\"127.0.0.1:"),
            std::string::npos);
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    TempDir t;
    t.Write("metrics.txt", m.body);
    std::string out = shell("promtool check metrics < " + t.path() + "/metrics.txt 2>&1");
    EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------- Debian configuration

// agent.debian.yaml as shipped, against the packages installed here: the CRS
// is found where Debian puts it, complete and with its release.
TEST(RealEdge, DebianConfigurationFindsThePackagedCoreRuleSet) {
  REQUIRE_EDGE(false);
  if (!exists("/etc/nginx/modsecurity_includes.conf") || !exists("/etc/nginx/modsecurity.conf"))
    GTEST_SKIP() << "libnginx-mod-http-modsecurity's configuration files are not installed";
  AgentOptions ao;
  ao.configYaml = ReadFile(kRepo + "/agent.debian.yaml");
  ASSERT_FALSE(ao.configYaml.empty());
  Agent agent(ao);
  Value sum = json(agent.Get(kApi + "/waf/summary"));
  EXPECT_TRUE(sum.get("available").as_bool());
  EXPECT_TRUE(sum.get("crsAvailable").as_bool());
  EXPECT_TRUE(sum.get("crsConfigured").as_bool());
  EXPECT_EQ(sum.get("crsVersion").as_string(), packagedCrsVersion());
  EXPECT_EQ(num(sum.get("rulesCount")), static_cast<int64_t>(packagedCrsRuleFiles()));
  // The mode is whatever this host's /etc/nginx/modsecurity.conf says.
  EXPECT_NE(sum.get("mode").as_string(), "unknown");
  Value mode = json(agent.Get(kApi + "/waf/mode"));
  EXPECT_FALSE(mode.get("writable").as_bool()) << "the shipped file keeps the switch off";
}

// The real nginx's stub_status page as an agent's only view of nginx: the
// page parses, its counters follow the traffic, and no nginx alert is raised.
TEST(RealEdge, StubStatusIsTheOnlyViewOfNginx) {
  REQUIRE_EDGE(false);
  RealEdge edge("DetectionOnly", false);
  ASSERT_TRUE(edge.started());
  AgentOptions ao;
  ao.configYaml = ReadFile(edge.dir() + "/agent.yaml") + "\nnginx:\n  stubStatusUrl: http://127.0.0.1:" +
                  edge.env("STUB_PORT") + "/stub_status\n  statusUrl: off\n  statusTreeUrl: off\n  metricsUrl: off\n"
                  "prometheus:\n  extended: true\n";
  ao.pathPrefix = edge.dir() + "/bin";
  Agent agent(ao);
  Value before = json(agent.Get(kApi + "/nginx/stub-status"));
  ASSERT_TRUE(before.get("available").as_bool()) << before.get("errors").as_array().at(0).get("message").as_string();
  for (int i = 0; i < 5; ++i) EXPECT_GT(edge.Send("/"), 0);
  Value after = json(agent.Get(kApi + "/nginx/stub-status"));
  ASSERT_TRUE(after.get("available").as_bool());
  // The page counts its own requests too: at least the five sent between.
  EXPECT_GE(num(after.get("requests")) - num(before.get("requests")), 5);
  EXPECT_GE(num(after.get("accepted")), num(after.get("handled")));
  EXPECT_GE(num(after.get("active")), 1);  // the page's own connection

  Value o = json(agent.Get(kApi + "/overview"));
  EXPECT_TRUE(o.get("nginxStubStatus").get("available").as_bool());
  EXPECT_FALSE(o.get("nginx").get("configured").as_bool());
  if (o.get("alerts").is_array()) {
    for (const auto& a : o.get("alerts").as_array())
      EXPECT_NE(a.get("source").as_string().rfind("nginx", 0), 0u) << a.get("code").as_string();
  }
  HttpResponse m = agent.Get("/metrics");
  EXPECT_NE(m.body.find("gatewarden_nginx_http_requests_total "), std::string::npos);
  EXPECT_NE(m.body.find("gatewarden_collector_success{collector=\"nginx_stub_status\"} 1\n"), std::string::npos);
}

// ---------------------------------------------------------------- engine switch

TEST(RealEdge, EngineSwitchReloadsTheEdgeAndABrokenOverlayIsRolledBack) {
  REQUIRE_EDGE(true);
  RealEdge edge("DetectionOnly", true);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();
  const Attack& attack = kAttacks[0];
  const std::string mode = kApi + "/waf/mode";

  Value before = json(agent.Get(mode));
  EXPECT_EQ(before.get("mode").as_string(), "DetectionOnly");
  EXPECT_TRUE(before.get("writable").as_bool());
  EXPECT_NE(findAlert(json(agent.Get(kApi + "/alerts")).get("alerts"), "waf_detection_only"), nullptr);
  EXPECT_EQ(edge.Send(attack.target), 200) << "detection only lets the attack through";

  // On: nginx tests the overlay, reloads, and the next attack is blocked.
  auto workers = edge.workers();
  HttpResponse on = agent.Post(mode + "?mode=on");
  ASSERT_EQ(on.status, 200) << on.body;
  Value onDoc = json(on);
  EXPECT_TRUE(onDoc.get("applied").as_bool());
  EXPECT_TRUE(onDoc.get("validated").as_bool());
  EXPECT_EQ(onDoc.get("mode").as_string(), "On");
  EXPECT_NE(onDoc.get("nginxTestOutput").as_string().find("test is successful"), std::string::npos)
      << onDoc.get("nginxTestOutput").as_string();
  EXPECT_NE(ReadFile(edge.overlayPath()).find("\nSecRuleEngine On\n"), std::string::npos);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(attack.target), 403) << "the reloaded edge blocks";
  // The status tree counts the reload nginx logged.
  EXPECT_EQ(num(json(agent.Get(kApi + "/nginx/status-tree")).get("generation")), 2);
  // The window still holds the attack that passed while detecting: drift.
  Value dash = json(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(dash.get("mode").as_string(), "On");
  EXPECT_EQ(num(dash.get("window").get("blockingNotEffective")), 1);
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Drift detected");

  // Back to detection only (the body form of the request).
  workers = edge.workers();
  HttpResponse det = agent.Post(mode, R"({"mode":"DetectionOnly"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(det.status, 200) << det.body;
  EXPECT_EQ(json(det).get("mode").as_string(), "DetectionOnly");
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(attack.target), 200);
  const std::string detectionOverlay = ReadFile(edge.overlayPath());

  // A broken overlay beside the agent's: nginx -t fails, the agent puts its
  // overlay back byte for byte, nothing reloads and the edge keeps serving in
  // the mode it had.
  const std::string broken = edge.env("OVERLAY_DIR") + "/20-broken.before.conf";
  {
    TempDir scratch;  // written, then moved in place
    std::string tmp = scratch.Write("broken", "SecRuleEngine Sometimes\n");
    ASSERT_EQ(std::rename(tmp.c_str(), broken.c_str()), 0);
  }
  workers = edge.workers();
  HttpResponse bad = agent.Post(mode + "?mode=On");
  EXPECT_EQ(bad.status, 500) << bad.body;
  Value badDoc = json(bad);
  EXPECT_FALSE(badDoc.get("applied").as_bool());
  EXPECT_FALSE(badDoc.get("validated").as_bool());
  EXPECT_NE(badDoc.get("nginxTestOutput").as_string().find("20-broken.before.conf"), std::string::npos)
      << badDoc.get("nginxTestOutput").as_string();
  EXPECT_EQ(ReadFile(edge.overlayPath()), detectionOverlay);
  EXPECT_EQ(edge.workers(), workers) << "a failed test must not reload";
  EXPECT_EQ(edge.Send("/"), 200);
  EXPECT_EQ(edge.Send(attack.target), 200) << "still detection only";
  EXPECT_EQ(json(agent.Get(mode)).get("mode").as_string(), "DetectionOnly");
  ASSERT_EQ(std::remove(broken.c_str()), 0);

  // The audit log tells the modes apart: one blocked, three only detected.
  Value audit = json(agent.Get(kApi + "/waf/audit/summary"));
  EXPECT_EQ(num(audit.get("eventsAnalyzed")), 4);
  EXPECT_EQ(num(audit.get("blocked")), 1);
  EXPECT_EQ(num(audit.get("detected")), 3);
  EXPECT_EQ(num(audit.get("blockingNotEffective")), 3);
  Value after = json(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_EQ(after.get("blockingStatus").as_string(), "Detection only");
  EXPECT_EQ(num(json(agent.Get(kApi + "/nginx/logs/summary")).get("eventsAnalyzed")), edge.sent());
}

// nginx's pid file names no process while it lives (as if it had been
// moved away), so "nginx -s reload" cannot reach the master; the file comes
// back when it ends, also when a test stops early (the edge is stopped
// through it). The file itself stays: the edge's watcher takes a missing one
// for a stopped edge.
class PidFileHidden {
 public:
  explicit PidFileHidden(std::string path) : path_(std::move(path)), saved_(ReadFile(path_)) {
    TempDir scratch;
    std::string tmp = scratch.Write("nginx.pid", "moved-away\n");
    ok_ = !saved_.empty() && std::rename(tmp.c_str(), path_.c_str()) == 0;
  }
  ~PidFileHidden() {
    if (!ok_) return;
    TempDir scratch;
    std::string tmp = scratch.Write("nginx.pid", saved_);
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) ADD_FAILURE() << "cannot restore " << path_;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  std::string saved_;
  bool ok_ = false;
};

// What the agent reports must be what nginx runs. A reload that fails (the
// pid file does not lead to nginx) puts the previous overlay back, so the files still name
// the running mode; an overlay nginx has not loaded (as a killed agent would
// leave it, written but never reloaded) is reported as pending, with an
// alert, until a reload loads it.
TEST(RealEdge, FailedReloadRollsBackAndAnOverlayNotLoadedIsPending) {
  REQUIRE_EDGE(true);
  RealEdge edge("DetectionOnly", true);
  ASSERT_TRUE(edge.started());
  Agent& agent = edge.agent();
  const Attack& attack = kAttacks[0];
  const std::string mode = kApi + "/waf/mode";
  const std::string pidFile = edge.dir() + "/nginx.pid";

  // The running workers are found and have loaded every overlay there is.
  Value status = json(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  ASSERT_NE(status.find("modePending"), nullptr) << "the workers of the edge's nginx were not found";
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_NE(status.find("workersStartedAt"), nullptr);

  // The pid file has moved: the test passes, the reload cannot signal nginx,
  // and the overlay the agent wrote is taken away again (there was none).
  auto workers = edge.workers();
  ASSERT_FALSE(workers.empty());
  auto hidden = std::make_unique<PidFileHidden>(pidFile);
  ASSERT_TRUE(hidden->ok());
  HttpResponse failed = agent.Post(mode + "?mode=on");
  ASSERT_EQ(failed.status, 500) << failed.body;
  Value doc = json(failed);
  EXPECT_FALSE(doc.get("applied").as_bool());
  EXPECT_TRUE(doc.get("validated").as_bool());
  EXPECT_TRUE(doc.get("rolledBack").as_bool());
  EXPECT_EQ(doc.find("rollbackError"), nullptr);
  EXPECT_EQ(doc.get("error").as_string(), "exit status 1");
  EXPECT_NE(doc.get("nginxReloadOutput").as_string().find("invalid PID"), std::string::npos)
      << doc.get("nginxReloadOutput").as_string();
  EXPECT_NE(doc.get("nginxTestOutput").as_string().find("test is successful"), std::string::npos);
  EXPECT_FALSE(exists(edge.overlayPath()));
  EXPECT_EQ(edge.Send(attack.target), 200) << "nginx still only detects";
  // Without the pid file the running master is unknown: nothing is claimed.
  status = json(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_EQ(status.find("modePending"), nullptr);
  hidden.reset();
  EXPECT_EQ(edge.workers(), workers) << "nothing reloaded";

  // A switch that works, then a failed reload with an overlay before: it
  // comes back byte for byte, with its time, and counts as loaded.
  workers = edge.workers();
  ASSERT_EQ(agent.Post(mode + "?mode=detect").status, 200);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  const std::string before = ReadFile(edge.overlayPath());
  struct stat st {};
  ASSERT_EQ(::stat(edge.overlayPath().c_str(), &st), 0);
  const timespec mtimeBefore = st.st_mtim;
  workers = edge.workers();
  hidden = std::make_unique<PidFileHidden>(pidFile);
  ASSERT_TRUE(hidden->ok());
  failed = agent.Post(mode, R"({"mode":"On"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(json(failed).get("rolledBack").as_bool());
  hidden.reset();
  EXPECT_EQ(ReadFile(edge.overlayPath()), before);
  ASSERT_EQ(::stat(edge.overlayPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtimeBefore.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtimeBefore.tv_nsec);
  EXPECT_EQ(edge.workers(), workers);
  EXPECT_EQ(edge.Send(attack.target), 200);
  status = json(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "DetectionOnly");
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(findAlert(json(agent.Get(kApi + "/alerts")).get("alerts"), "waf_mode_pending"), nullptr);

  // An overlay written and never reloaded: the files say On, nginx runs
  // DetectionOnly, and every view says the change is pending.
  {
    TempDir scratch;  // written, then moved in place as the agent does
    std::string tmp = scratch.Write("overlay", "SecRuleEngine On\n");
    ASSERT_EQ(std::rename(tmp.c_str(), edge.overlayPath().c_str()), 0);
  }
  EXPECT_EQ(edge.Send(attack.target), 200) << "nginx has not loaded it";
  status = json(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "On");
  EXPECT_TRUE(status.get("modePending").as_bool());
  EXPECT_GT(status.get("overlayModifiedAt").as_string(), status.get("workersStartedAt").as_string());
  Value alerts = json(agent.Get(kApi + "/alerts"));
  const Value* pending = findAlert(alerts.get("alerts"), "waf_mode_pending");
  ASSERT_NE(pending, nullptr) << testing::PrintToString(alertCodes(alerts.get("alerts")));
  EXPECT_EQ(pending->get("severity").as_string(), "warning");
  EXPECT_EQ(pending->get("details").get("mode").as_string(), "On");
  EXPECT_NE(alerts.get("status").as_string(), "ok");
  EXPECT_TRUE(json(agent.Get(mode)).get("modePending").as_bool());
  Value dash = json(agent.Get(kApi + "/waf/dashboard"));
  EXPECT_TRUE(dash.get("modePending").as_bool());
  EXPECT_EQ(dash.get("blockingStatus").as_string(), "Mode change pending (nginx not reloaded)");
  EXPECT_TRUE(json(agent.Get(kApi + "/overview")).get("waf").get("modePending").as_bool());

  // A switch reloads nginx: the mode is loaded and the alert ends.
  workers = edge.workers();
  ASSERT_EQ(agent.Post(mode + "?mode=on").status, 200);
  ASSERT_TRUE(edge.WaitForNewWorkers(workers)) << "nginx did not reload";
  EXPECT_EQ(edge.Send(attack.target), 403);
  status = json(agent.Get(kApi + "/waf/status"));
  EXPECT_EQ(status.get("mode").as_string(), "On");
  EXPECT_FALSE(status.get("modePending").as_bool());
  EXPECT_EQ(findAlert(json(agent.Get(kApi + "/alerts")).get("alerts"), "waf_mode_pending"), nullptr);
  EXPECT_EQ(json(agent.Get(kApi + "/overview")).get("waf").find("modePending"), nullptr);
}

}  // namespace
