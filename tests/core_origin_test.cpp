// Whose requests the agent answers: on a loopback listener every route wants
// a Host that names the agent (a page elsewhere that rebinds its own name to
// 127.0.0.1 reads nothing), the API refuses fetches a browser makes for
// another site, and served audit events never carry the edge's users'
// cookies, credentials or secret parameters. Also the request framing the
// server refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

// One raw exchange with the given Host and extra lines; without a Host, an
// HTTP/1.0 request (the only version that may leave it out).
HttpResponse send(int port, const std::string& method, const std::string& target, const std::string& host,
                  const std::string& extra = "") {
  std::string req = method + " " + target + (host.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (!host.empty()) req += "Host: " + host + "\r\n";
  req += extra + "Connection: close\r\n\r\n";
  HttpResponse r;
  r.raw = RawExchange(port, req);
  if (r.raw.size() > 12 && r.raw.compare(0, 5, "HTTP/") == 0) r.status = std::stoi(r.raw.substr(9, 3));
  auto end = r.raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = r.raw.substr(end + 4);
  return r;
}

bool refused(const HttpResponse& r) {
  return r.status == 403 && r.body == "{\n  \"error\": \"cross-origin request refused\"\n}\n" &&
         r.raw.find("X-Content-Type-Options: nosniff\r\n") != std::string::npos;
}

// Every kind of route: API, liveness, Prometheus, UI, its redirect, a
// clean-path redirect, the catch-all and a refused method.
struct Route {
  std::string method, target;
  int status;  // when the Host is accepted
};
const std::vector<Route> kRoutes = {
    {"GET", "/gatewarden/api/v1/waf/audit/recent?limit=1", 200},
    {"GET", "/gatewarden/api/v1/runtime", 200},
    {"GET", "/gatewarden/agent/healthz", 200},
    {"GET", "/metrics", 200},
    {"GET", "/gatewarden/ui/", 200},
    {"GET", "/gatewarden/ui", 301},
    {"GET", "/gatewarden//agent/healthz", 301},
    {"GET", "/nowhere", 404},
    {"POST", "/gatewarden/api/v1/overview", 405},
    {"GET", "/gatewarden/api/v1/waf/mode", 200},
};

class Origin : public ::testing::Test {
 protected:
  // An agent with the UI and default settings otherwise (127.0.0.1).
  void start(const std::string& yaml = "", std::vector<std::string> args = {}, bool autoListen = true, int port = 0) {
    ui.Write("index.html", "<!doctype html><title>GateWarden</title>");
    AgentOptions o;
    o.configYaml = yaml;
    o.args = {"-ui-dir", ui.path()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.autoListen = autoListen;
    o.port = port;
    if (!autoListen) o.waitReady = false;
    agent.reset();
    agent = std::make_unique<Agent>(o);
  }
  TempDir ui;
  std::unique_ptr<Agent> agent;
};

TEST_F(Origin, LoopbackAgentRefusesForeignHostsOnEveryRoute) {
  start();
  const std::string P = std::to_string(agent->port());
  const std::vector<std::string> foreign = {"evil.example:" + P, "evil.example", "127.0.0.1.evil.example:" + P,
                                            "localhost.evil.example", "10.1.2.3:" + P, "[::2]:" + P};
  const std::vector<std::string> ours = {"127.0.0.1:" + P, "localhost:" + P, "LOCALHOST", "[::1]:" + P,
                                         "127.9.8.7"};
  for (const Route& rt : kRoutes) {
    for (const auto& h : foreign) {
      HttpResponse r = send(agent->port(), rt.method, rt.target, h);
      EXPECT_TRUE(refused(r)) << rt.method << " " << rt.target << " Host: " << h << "\n" << r.raw.substr(0, 300);
    }
    for (const auto& h : ours) {
      HttpResponse r = send(agent->port(), rt.method, rt.target, h);
      EXPECT_EQ(r.status, rt.status) << rt.method << " " << rt.target << " Host: " << h << "\n"
                                     << r.raw.substr(0, 300);
    }
  }
  EXPECT_EQ(agent->Get("/gatewarden/agent/healthz").status, 200);
  // No browser leaves Host out: an HTTP/1.0 request without one may read,
  // but never switch the engine.
  EXPECT_EQ(send(agent->port(), "GET", "/gatewarden/api/v1/runtime", "").status, 200);
  EXPECT_EQ(send(agent->port(), "GET", "/metrics", "").status, 200);
}

TEST_F(Origin, ListedProxyNamesAndOtherListenersAreAccepted) {
  {
    // A reverse proxy's names (any letter case, any port) are listed.
    start("server:\n  allowedHosts: gw.example.com, Edge.Example.ORG\n");
    for (const std::string h : {"gw.example.com", "GW.Example.com:8443", "edge.example.org:80"}) {
      for (const Route& rt : kRoutes) {
        HttpResponse r = send(agent->port(), rt.method, rt.target, h);
        EXPECT_EQ(r.status, rt.status) << rt.target << " Host: " << h;
      }
    }
    EXPECT_TRUE(refused(send(agent->port(), "GET", "/metrics", "example.com")));
    EXPECT_TRUE(refused(send(agent->port(), "GET", "/gatewarden/agent/healthz", "gw.example.com.evil")));
  }
  {
    // An agent on every interface is reached under whatever names the
    // network gives it.
    const int port = FreePort();
    start("", {"-listen", "0.0.0.0:" + std::to_string(port)}, false, port);
    for (int i = 0; i < 500 && HttpRequest(port, "GET", "/gatewarden/agent/healthz").status != 200; ++i) usleep(10000);
    for (const Route& rt : kRoutes) {
      HttpResponse r = send(port, rt.method, rt.target, "gw.lan.example:" + std::to_string(port));
      EXPECT_EQ(r.status, rt.status) << rt.target;
    }
  }
}

TEST_F(Origin, CrossSiteFetchesOfTheApiAreRefused) {
  start();
  const std::string host = "127.0.0.1:" + std::to_string(agent->port());
  struct Case {
    std::string target, fetchSite;
    bool refused;
  } cases[] = {
      {"/gatewarden/api/v1/waf/audit/recent?limit=1", "cross-site", true},
      {"/gatewarden/api/v1/logs/overview", " Cross-Site ", true},
      {"/gatewarden/api/v1/nowhere", "cross-site", true},
      {"/gatewarden/api/v1/waf/mode", "cross-site", true},
      {"/gatewarden/api/v1/runtime", "same-origin", false},
      {"/gatewarden/api/v1/runtime", "none", false},
      {"/gatewarden/api/v1/runtime", "same-site", false},
      // The console and the scrape are no API: what another page can embed
      // of them reveals nothing (no CORS) and costs little.
      {"/gatewarden/ui/", "cross-site", false},
      {"/metrics", "cross-site", false},
      {"/gatewarden/agent/healthz", "cross-site", false},
  };
  for (const auto& c : cases) {
    HttpResponse r = send(agent->port(), "GET", c.target, host, "Sec-Fetch-Site: " + c.fetchSite + "\r\n");
    if (c.refused) {
      EXPECT_TRUE(refused(r)) << c.target << " " << c.fetchSite << "\n" << r.raw.substr(0, 300);
    } else {
      EXPECT_EQ(r.status, 200) << c.target << " " << c.fetchSite;
    }
  }
}

// Only a lone chunked coding frames a body the server can read; anything
// else would leave the body to be taken for the next request.
TEST(Framing, TransferCodingsOtherThanChunkedAreRefused) {
  Agent a;
  const std::string head = "POST /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ";
  const std::string body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /gatewarden/api/v1/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string coding;
    std::string statusLine;
  } cases[] = {
      {"xchunked", "HTTP/1.1 400"},         {"chunked, identity", "HTTP/1.1 400"},
      {"identity", "HTTP/1.1 400"},         {"gzip", "HTTP/1.1 400"},
      {"gzip, chunked", "HTTP/1.1 400"},    {"chunked;x=1", "HTTP/1.1 400"},
      {"chunked", "HTTP/1.1 405"},          {"Chunked", "HTTP/1.1 405"},
      {" chunked ,", "HTTP/1.1 405"},
  };
  for (const auto& c : cases) {
    std::string raw = RawExchange(a.port(), head + c.coding + body + smuggled);
    EXPECT_EQ(raw.substr(0, c.statusLine.size()), c.statusLine) << c.coding << "\n" << raw.substr(0, 200);
    // A refused request is answered once and the connection closed: nothing
    // after its head is served as a request of its own.
    if (c.statusLine == "HTTP/1.1 400") {
      EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << c.coding << raw;
    }
  }
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

// The audit log of a proxied edge: the users' cookies and credentials in
// request and response headers, names in several letter cases.
const char* kSecretEvent =
    R"({"transaction":{"client_ip":"10.0.0.7","time_stamp":"Wed Mar 27 10:10:27 2024","unique_id":"tx-secret",)"
    R"("request":{"method":"GET","uri":"/account","headers":{"Host":"shop.example","Cookie":"sid=S3CRET-SID",)"
    R"("authorization":"Basic dXNlcjpQNHNzdzByZA==","Proxy-Authorization":"Bearer PR0XY-T0KEN",)"
    R"("User-Agent":"Mozilla/5.0","X-Forwarded-For":"198.51.100.17"}},)"
    R"("response":{"http_code":403,"headers":{"SET-COOKIE":"sid=N3W-SID; HttpOnly","Content-Type":"text/html"}},)"
    R"("messages":[{"message":"SQL Injection Attack","details":{"ruleId":"942100","severity":"2"}}]}})"
    "\n";

TEST(AuditSecrets, RawEventsCarryAMarkerUnlessSwitchedOff) {
  TempDir logs;
  const std::string path = logs.Write("audit.log", kSecretEvent);
  // The routes that list events with their raw objects (every reading path:
  // newest first, a page, a filtered page, a deep filtered page, cards).
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"/gatewarden/api/v1/waf/audit/recent?limit=5", "events"},
      {"/gatewarden/api/v1/waf/audit/page?limit=5", "events"},
      {"/gatewarden/api/v1/waf/audit/page?limit=5&status=403", "events"},
      {"/gatewarden/api/v1/waf/audit/page?limit=500&q=sql", "events"},
      {"/gatewarden/api/v1/waf/incidents/page?limit=5", "cards"},
  };
  // Every other document built from the audit log.
  const std::vector<std::string> others = {
      "/gatewarden/api/v1/waf/summary", "/gatewarden/api/v1/waf/dashboard", "/gatewarden/api/v1/waf/timeline",
      "/gatewarden/api/v1/waf/audit/summary", "/gatewarden/api/v1/logs/overview", "/metrics",
  };
  const std::vector<std::string> secrets = {"S3CRET-SID", "dXNlcjpQNHNzdzByZA==", "PR0XY-T0KEN", "N3W-SID"};
  for (bool redact : {true, false}) {
    AgentOptions o;
    o.configYaml = "geoip:\n  enabled: false\nlogs:\n  wafAuditLogAnalytics:\n    path: " + path + "\n" +
                   (redact ? "" : "    redactSecrets: false\n");
    Agent a(o);
    for (const auto& [target, key] : lists) {
      HttpResponse r = a.Get(target);
      ASSERT_EQ(r.status, 200) << target << "\n" << r.raw;
      for (const auto& s : secrets) EXPECT_EQ(r.body.find(s) == std::string::npos, redact) << target << " " << s;
      auto doc = json::Parse(r.body, json::NumberMode::Literal);
      ASSERT_FALSE(doc.err) << target;
      const json::Value& list = doc.value.get(key);
      ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << target << "\n" << r.body;
      const json::Value& ev = list.as_array()[0];
      const json::Value& tx = ev.get("raw").get("transaction");
      const json::Value& req = tx.get("request").get("headers");
      const std::string want = redact ? "[redacted]" : "sid=S3CRET-SID";
      EXPECT_EQ(req.get("Cookie").as_string(), want) << target;
      if (redact) {
        EXPECT_EQ(req.get("authorization").as_string(), "[redacted]") << target;
        EXPECT_EQ(req.get("Proxy-Authorization").as_string(), "[redacted]") << target;
        EXPECT_EQ(tx.get("response").get("headers").get("SET-COOKIE").as_string(), "[redacted]") << target;
      }
      // Everything else as logged, and the event's own fields unchanged.
      EXPECT_EQ(req.get("User-Agent").as_string(), "Mozilla/5.0") << target;
      EXPECT_EQ(req.get("Host").as_string(), "shop.example") << target;
      EXPECT_EQ(ev.get("client_ip").as_string(), "198.51.100.17") << target;
    }
    if (!redact) continue;
    for (const auto& target : others) {
      HttpResponse r = a.Get(target);
      EXPECT_EQ(r.status, 200) << target;
      for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << target << " " << s;
    }
  }
  EXPECT_EQ(ReadFile(path), kSecretEvent);  // the log itself is untouched
}

// One request carrying secrets everywhere ModSecurity logs them: a token and
// a key in the request target, secret headers, a cookie and a form password
// a rule matched; written in each audit log format.
const char* kTokenEventJSON =
    R"j({"transaction":{"client_ip":"198.51.100.23","time_stamp":"Wed Mar 27 10:10:27 2024","unique_id":"tx-tokens",)j"
    R"j("request":{"method":"POST","http_version":1.1,"uri":"/account?access_token=T0KEN-URI&page=2&api_key=K3Y-URI",)j"
    R"j("headers":{"Host":"shop.example","X-Api-Key":"APIKEY-HDR","X-Auth-Token":"AUTH-HDR","Cookie2":"C2-HDR",)j"
    R"j("Cookie":"sid=C00KIE-VAL' or 1=1","X-Tenant":"TENANT-HDR"},"body":"user=bob&password=PASSW0RD-VAL"},)j"
    R"j("response":{"http_code":403,"headers":{"Content-Type":"text/html"},"body":"<html>BODY-OUT</html>"},)j"
    R"j("messages":[{"message":"SQL Injection Attack Detected via libinjection","details":{)j"
    R"j("match":"Matched \"Operator `DetectSQLi' with parameter `' against variable `REQUEST_COOKIES:sid' (Value: `C00KIE-VAL' or 1=1' )",)j"
    R"j("data":"Matched Data: s&1 found within REQUEST_COOKIES:sid: C00KIE-VAL' or 1=1","ruleId":"942100","severity":"2",)j"
    R"j("tags":["attack-sqli"]}},{"message":"SQL Injection Attack","details":{)j"
    R"j("match":"Matched \"Operator `Rx' with parameter `union' against variable `ARGS:password' (Value: `PASSW0RD-VAL union' )",)j"
    R"j("data":"Matched Data: union found within ARGS:password: PASSW0RD-VAL union","ruleId":"942190","severity":"2",)j"
    R"j("tags":["attack-sqli"]}}]}})j"
    "\n";

const char* kTokenEventNative =
    "---tokens---A--\n[27/Mar/2024:10:10:27 +0000] tx-tokens 198.51.100.23 4242 127.0.0.1 80\n"
    "---tokens---B--\nPOST /account?access_token=T0KEN-URI&page=2&api_key=K3Y-URI HTTP/1.1\nHost: shop.example\n"
    "X-Api-Key: APIKEY-HDR\nX-Auth-Token: AUTH-HDR\nCookie2: C2-HDR\nCookie: sid=C00KIE-VAL' or 1=1\n"
    "X-Tenant: TENANT-HDR\n\n"
    "---tokens---C--\nuser=bob&password=PASSW0RD-VAL\n\n"
    "---tokens---F--\nHTTP/1.1 403\nContent-Type: text/html\n\n"
    "---tokens---H--\nModSecurity: Warning. Matched \"Operator `DetectSQLi' with parameter `' against variable "
    "`REQUEST_COOKIES:sid' (Value: `C00KIE-VAL' or 1=1' ) [file \"r.conf\"] [line \"1\"] [id \"942100\"] "
    "[msg \"SQL Injection Attack Detected via libinjection\"] "
    "[data \"Matched Data: s&1 found within REQUEST_COOKIES:sid: C00KIE-VAL' or 1=1\"] [severity \"2\"] "
    "[tag \"attack-sqli\"]\n"
    "ModSecurity: Access denied with code 403 (phase 2). Matched \"Operator `Rx' with parameter `union' against "
    "variable `ARGS:password' (Value: `PASSW0RD-VAL union' ) [file \"r.conf\"] [line \"2\"] [id \"942190\"] "
    "[msg \"SQL Injection Attack\"] [data \"Matched Data: union found within ARGS:password: PASSW0RD-VAL union\"] "
    "[severity \"2\"] [tag \"attack-sqli\"]\n\n"
    "---tokens---Z--\n\n";

TEST(AuditSecrets, TokensHeadersAndMatchedDataLeaveNoDocumentInEitherFormat) {
  const std::vector<std::string> documents = {
      "/gatewarden/api/v1/waf/audit/recent?limit=5",
      "/gatewarden/api/v1/waf/audit/page?limit=5",
      "/gatewarden/api/v1/waf/audit/page?limit=5&q=injection",
      "/gatewarden/api/v1/waf/incidents/page?limit=5",
      "/gatewarden/api/v1/waf/summary",
      "/gatewarden/api/v1/waf/dashboard",
      "/gatewarden/api/v1/waf/timeline",
      "/gatewarden/api/v1/waf/audit/summary?recent=true",
      "/gatewarden/api/v1/logs/overview",
      "/metrics",
  };
  const std::vector<std::string> secrets = {"T0KEN-URI", "K3Y-URI",     "APIKEY-HDR",   "AUTH-HDR", "C2-HDR",
                                            "C00KIE-VAL", "PASSW0RD-VAL", "TENANT-HDR", "BODY-OUT"};
  const std::string servedURI = "/account?access_token=[redacted]\\u0026page=2\\u0026api_key=[redacted]";
  for (const std::string format : {"json", "native"}) {
    TempDir logs;
    const std::string log = format == "json" ? kTokenEventJSON : kTokenEventNative;
    const std::string path = logs.Write("audit.log", log);
    for (const bool redact : {true, false}) {
      AgentOptions o;
      o.configYaml = "geoip:\n  enabled: false\nlogs:\n  wafAuditLogAnalytics:\n    path: " + path +
                     "\n    format: " + format + "\n    redactHeaders: x-tenant\n" +
                     (redact ? "" : "    redactSecrets: false\n");
      Agent a(o);
      for (const std::string& target : documents) {
        HttpResponse r = a.Get(target);
        ASSERT_EQ(r.status, 200) << format << " " << target << "\n" << r.body;
        if (!redact) continue;
        for (const std::string& s : secrets) {
          EXPECT_EQ(r.body.find(s), std::string::npos) << format << " " << target << ": " << s;
        }
      }
      // The request target keeps its parameters' names, in the events and
      // in the top lists and the overview that count them.
      for (const std::string target : {"/gatewarden/api/v1/waf/audit/recent?limit=5",
                                       "/gatewarden/api/v1/waf/audit/summary", "/gatewarden/api/v1/logs/overview"}) {
        EXPECT_EQ(a.Get(target).body.find(servedURI) != std::string::npos, redact) << format << " " << target;
      }
      // A filter sees the event as served: a secret finds nothing.
      const std::string found = a.Get("/gatewarden/api/v1/waf/audit/page?limit=5&q=C00KIE-VAL").body;
      EXPECT_EQ(found.find("\"tx-tokens\"") != std::string::npos, !redact) << format << "\n" << found;
      if (!redact) {
        // Switched off, the events are the log's own.
        const std::string recent = a.Get("/gatewarden/api/v1/waf/audit/recent?limit=5").body;
        for (const char* s : {"T0KEN-URI", "APIKEY-HDR", "C00KIE-VAL", "PASSW0RD-VAL", "TENANT-HDR"}) {
          EXPECT_NE(recent.find(s), std::string::npos) << format << ": " << s;
        }
      }
    }
    EXPECT_EQ(ReadFile(path), log);  // the log itself is untouched
  }
}

}  // namespace
}  // namespace gatewarden::testsupport
