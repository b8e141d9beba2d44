/*
 * Tests the router's request policy and the helpers it uses: static UI path mapping and index
 * rendering, loopback and allowed-host checks, the failure guard, which answers are quick, refusal
 * order, UI path validation, and App's base path, identity and query-parameter readers. get builds
 * a request whose path and target are the same string. local adds a loopback Host so the host
 * check passes on the default loopback listener.
 */
#include "internal/api/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <tuple>

#include "internal/api/origin_policy.hpp"
#include "internal/api/params.hpp"
#include "internal/api/static_ui.hpp"
#include "internal/httpd/write_json.hpp"

namespace gatewarden::api {
namespace {

Request get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.query = std::move(query);
  return r;
}

// The same request as a local client sends it, naming the agent's address.
Request local(Request r) {
  r.headers.emplace("host", "127.0.0.1:9443");
  return r;
}

// mapUIPath strips the UI prefix and cleans the rest as a rooted path, so ".." cannot climb out:
// "../../../etc/passwd" becomes "/etc/passwd" under the root. Status 0 means mapped; a NUL byte in
// root or path, or an empty root, gives 404.
TEST(StaticUIPath, Mapping) {
  struct Case {
    std::string root, path;
    int status;
    std::string file;
  } cases[] = {
      {"/srv/ui", "/gatewarden/ui/", 0, "/srv/ui/index.html"},
      {"/srv/ui", "/gatewarden/ui/./", 0, "/srv/ui/index.html"},
      {"/srv/ui", "/gatewarden/ui/assets/app.js", 0, "/srv/ui/assets/app.js"},
      {"/srv/ui", "/gatewarden/ui/a//b/../c/", 0, "/srv/ui/a/c"},
      {"/srv/ui", "/gatewarden/ui/../../../etc/passwd", 0, "/srv/ui/etc/passwd"},
      {"/srv/ui", "/gatewarden/ui/..", 0, "/srv/ui/index.html"},
      {"/", "/gatewarden/ui/etc/passwd", 0, "/etc/passwd"},
      {"/", "/gatewarden/ui/", 0, "/index.html"},
      {"ui", "/gatewarden/ui/x", 0, "ui/x"},
      {"/srv/ui", std::string("/gatewarden/ui/big.txt\0.png", 27), 404, ""},
      {"/srv/ui", std::string("/gatewarden/ui/\0", 16), 404, ""},
      {"", "/gatewarden/ui/etc/passwd", 404, ""},
      {std::string("/srv\0", 5), "/gatewarden/ui/x", 404, ""},
  };
  for (const auto& c : cases) {
    // Root and path are joined without a doubled slash: root "/" with "etc/passwd" gives
    // "/etc/passwd", and a relative root "ui" stays relative.
    UIPathMapping m = mapUIPath(c.root, "/gatewarden/ui/", c.path);
    EXPECT_EQ(m.status, c.status) << c.root << " " << c.path;
    EXPECT_EQ(m.file, c.file) << c.root << " " << c.path;
  }
  // An empty static directory falls back to the default; any other is cleaned, and "." stays as
  // given.
  EXPECT_EQ(uiStaticRoot(""), "/usr/share/gatewarden/ui");
  EXPECT_EQ(uiStaticRoot("/a//b/./"), "/a/b");
  EXPECT_EQ(uiStaticRoot("."), ".");  // only when asked for
}

TEST(StaticUIPath, IndexPlaceholders) {
  const std::string page =
      "<base href=\"{{GATEWARDEN_UI_PATH}}\"><meta name=\"gatewarden-base-path\" "
      "content=\"{{GATEWARDEN_BASE_PATH}}\">{{other}} {{ {{GATEWARDEN_UI_PATH}}";
  // Only the two known placeholders are replaced. "{{other}}" and a lone "{{" pass through, and
  // scanning resumes after them, so a later placeholder is still found.
  EXPECT_EQ(renderIndex(page, "/gatewarden/ui/", "/gatewarden"),
            "<base href=\"/gatewarden/ui/\"><meta name=\"gatewarden-base-path\" content=\"/gatewarden\">{{other}} {{ "
            "/gatewarden/ui/");
  // Configured paths cannot break out of the attribute.
  EXPECT_EQ(renderIndex("{{GATEWARDEN_UI_PATH}}|{{GATEWARDEN_BASE_PATH}}", "/a\"><script>/", "/b&c d'"),
            "/a%22%3E%3Cscript%3E/|/b&amp;c%20d&#39;");
  EXPECT_EQ(renderIndex("no placeholders", "/x/", "/y"), "no placeholders");
  EXPECT_EQ(renderIndex("{{", "/x/", "/y"), "{{");
}

// Accepted: localhost in any case, dotted-quad 127.x.x.x, and [::1] or a mapped 127 address only
// in brackets, each with an optional, possibly empty, numeric port. Refused: short or hex IPv4
// forms, bare "::1", stray text after the port or bracket, and 0.0.0.0.
TEST(HostCheck, LoopbackHostsAndListenAddresses) {
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true},        {"LOCALHOST:9443", true},     {"localhost:", true},
      {"127.0.0.1", true},        {"127.0.0.1:9443", true},     {"127.255.1.2:1", true},
      {"[::1]", true},            {"[::1]:9443", true},         {"[::ffff:127.0.0.1]:80", true},
      {"", false},                {"evil.example", false},      {"evil.example:9443", false},
      {"localhost.evil", false},  {"127.0.0.1.evil", false},    {"127.1", false},
      {"0x7f.0.0.1", false},      {"128.0.0.1", false},         {"10.0.0.1:80", false},
      {"::1", false},             {"[::2]", false},             {"[::1", false},
      {"[::1]x", false},          {"localhost:9a", false},      {"localhost:1:2", false},
      {"[localhost]", false},     {"0.0.0.0", false},
  };
  for (const auto& [h, want] : hosts) EXPECT_EQ(loopbackHost(h), want) << h;

  const std::pair<const char*, bool> listens[] = {
      {"127.0.0.1:9443", true}, {"127.0.0.2:1", true},    {"localhost:9443", true}, {"[::1]:9443", true},
      {":9443", false},         {"0.0.0.0:9443", false},  {"[::]:9443", false},     {"10.1.2.3:9443", false},
      {"", false},              {"[::ffff:127.0.0.1]:1", true},
  };
  // A listen address is loopback only when its host is; an empty host as in ":9443" or a wildcard
  // address is not.
  for (const auto& [l, want] : listens) EXPECT_EQ(loopbackListen(l), want) << l;
}

TEST(HostCheck, AllowedHostsAndTheWriteRoute) {
  const std::vector<std::string> allowed = {"gw.example.com", "Edge.Example.ORG:8443", "[fd00::1]"};
  const std::pair<const char*, bool> cases[] = {
      {"gw.example.com", true},     {"GW.Example.Com:443", true}, {"edge.example.org", true},
      {"[fd00::1]:9443", true},     {"localhost", true},          {"example.com", false},
      {"gw.example.com.evil", false}, {"", false},                {"[fd00::2]", false},
  };
  // Allowed names match regardless of case and port, in either direction ("Edge.Example.ORG:8443"
  // admits "edge.example.org"). localhost passes unlisted, and a suffix such as
  // "gw.example.com.evil" fails.
  for (const auto& [h, want] : cases) EXPECT_EQ(hostAllowed(h, allowed), want) << h;
  EXPECT_FALSE(hostAllowed("gw.example.com", {}));

  config::Config cfg = config::Default();
  Request r = get("/gatewarden/api/v1/waf/mode");
  r.method = "POST";
  r.headers.emplace("host", "evil.example:9443");
  // The default loopback listener refuses a foreign Host until it is listed, and a non-loopback
  // listener accepts any Host. A request with no Host fails hostAccepted, and Router::refused
  // calls it only when Host is present.
  EXPECT_FALSE(hostAccepted(New(cfg, {}), r));
  cfg.Server.AllowedHosts = {"evil.example"};
  EXPECT_TRUE(hostAccepted(New(cfg, {}), r));
  cfg.Server.AllowedHosts.clear();
  cfg.Server.Listen = "0.0.0.0:9443";
  EXPECT_TRUE(hostAccepted(New(cfg, {}), r));
  cfg.Server.Listen = "127.0.0.1:9443";
  Request none = get("/gatewarden/api/v1/waf/mode");
  EXPECT_FALSE(hostAccepted(New(cfg, {}), none));
}

TEST(Router, FailureGuardAnswers500AndKeepsNosniff) {
  App app = New(config::Default(), {"0.9.6", "rpm", "Quorix.Container"});
  auto built = Handler(app);
  ASSERT_FALSE(built.err);
  // exact is public, so routes that throw can be added after Handler has built the table.
  built.router.exact["/boom"] = {[](const App&, const Request&, Response&) { throw std::runtime_error("kaboom"); },
                                 Router::Policy::Read};
  built.router.exact["/half"] = {[](const App&, const Request&, Response& w) {
                                   writeJSON(w, 202, std::map<std::string, int>{{"n", 1}});
                                   throw std::runtime_error("late");
                                 },
                                 Router::Policy::Read};
  Response w;
  built.router.Serve(local(get("/boom")), w);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "{\n  \"error\": \"internal error\"\n}\n");

  // An answer already begun keeps its status; the error document follows it.
  Response h;
  built.router.Serve(local(get("/half")), h);
  EXPECT_EQ(h.status, 202);
  EXPECT_EQ(h.body, "{\n  \"n\": 1\n}\n{\n  \"error\": \"internal error\"\n}\n");
}

TEST(Router, OnlyAnswersThatCannotBlockAreQuick) {
  App app = New(config::Default(), {});
  auto built = Handler(app);
  ASSERT_FALSE(built.err);
  auto req = [](const std::string& method, const std::string& path) {
    Request r = local(get(path));
    r.method = method;
    return r;
  };
  // Quick: the healthz and runtime routes flagged quick, the not-found catch-all, the redirects
  // for a doubled slash and for the bare UI directory, and a POST to a read route (405). Not
  // quick: other read routes, UI files and the write route.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"GET", "/gatewarden/agent/healthz", true},     {"GET", "/gatewarden/api/v1/runtime", true},
      {"GET", "/gatewarden/nowhere", true},           {"GET", "/gatewarden//agent/healthz", true},
      {"GET", "/gatewarden/ui", true},                {"POST", "/gatewarden/api/v1/waf/status", true},
      {"GET", "/gatewarden/api/v1/waf/status", false}, {"GET", "/gatewarden/api/v1/nginx/live", false},
      {"GET", "/gatewarden/ui/app.js", false},        {"GET", "/gatewarden/api/v1/waf/mode", false},
  };
  for (const auto& [method, path, quick] : cases) EXPECT_EQ(built.router.Quick(req(method, path)), quick) << path;
}

// Refusals are answered before any handler, on the network thread: a crowd
// of rebinding or drive-by requests never occupies a worker.
TEST(Router, RefusalsComeFirstAndAreQuick) {
  App app = New(config::Default(), {});
  auto built = Handler(app);
  ASSERT_FALSE(built.err);
  Request foreign = get("/gatewarden/api/v1/logs/overview");
  foreign.headers.emplace("host", "evil.example:9443");
  Request driveBy = local(get("/gatewarden/api/v1/logs/overview"));
  driveBy.headers.emplace("sec-fetch-site", "cross-site");
  // A foreign Host and a cross-site fetch of the API are both refused with 403 before routing, and
  // Quick reports both as quick.
  for (const Request& r : {foreign, driveBy}) {
    EXPECT_TRUE(built.router.Quick(r));
    Response w;
    built.router.Serve(r, w);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, "{\n  \"error\": \"cross-origin request refused\"\n}\n");
  }
  EXPECT_FALSE(built.router.Quick(local(get("/gatewarden/api/v1/logs/overview"))));
}

TEST(Router, UIPathOnCatchAllIsRefused) {
  config::Config cfg = config::Default();
  cfg.UI.Path = "/";
  App app = New(cfg, {});
  // UI path "/" collides with the catch-all; with the UI disabled the same path is not checked.
  EXPECT_TRUE(Handler(app).err);
  cfg.UI.Enabled = false;
  App off = New(cfg, {});
  EXPECT_FALSE(Handler(off).err);
}

TEST(App, BasePathAndEffectiveIdentity) {
  // Empty or all-slash base paths fall back to the default, and a trailing slash is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/gatewarden"}, {"", "/gatewarden"}, {"///", "/gatewarden"}, {"/edge/", "/edge"}, {"/edge", "/edge"}};
  for (const auto& [in, want] : cases) {
    config::Config cfg = config::Default();
    cfg.Server.BasePath = in;
    EXPECT_EQ(New(cfg, {}).BasePath(), want) << in;
  }
  config::Config cfg = config::Default();
  cfg.Product.Version = "9.9";
  cfg.Product.Stream = "S";
  App a = New(cfg, {});
  EXPECT_EQ(a.EffectiveVersion(), "9.9");
  EXPECT_EQ(a.EffectiveStream(), "S");
  // Build information, when given, overrides the configured version and stream.
  App b = New(cfg, {"1.0", "c", "T"});
  EXPECT_EQ(b.EffectiveVersion(), "1.0");
  EXPECT_EQ(b.EffectiveStream(), "T");
  // The UI path does not follow the base path unless it is empty.
  cfg.Server.BasePath = "/edge";
  EXPECT_EQ(New(cfg, {}).UIPath(), "/gatewarden/ui/");
  cfg.UI.Path = "";
  EXPECT_EQ(New(cfg, {}).UIPath(), "/edge/ui/");
}

TEST(Params, LimitOffsetRecent) {
  struct L {
    const char* text;
    bool present;
    int64_t want;
  };
  // limitParam trims and reads leading digits, and "+12" gives 12. Absent, blank, zero, negative,
  // non-numeric or overflowing values give the default 200, and larger values are capped at 1000.
  const L limits[] = {{"", false, 200}, {" 7 ", true, 7},   {"50abc", true, 50},   {"abc", true, 200},
                      {"0", true, 200}, {"-3", true, 200}, {"5000", true, 1000}, {"99999999999999999999", true, 200},
                      {"+12", true, 12}, {"  ", true, 200}};
  for (const auto& c : limits) {
    Request r = c.present ? get("/", {{"limit", c.text}}) : get("/");
    EXPECT_EQ(limitParam(r, 200), c.want) << c.text;
  }
  EXPECT_EQ(offsetParam(get("/")), 0);
  EXPECT_EQ(offsetParam(get("/", {{"cursor", "15"}})), 15);
  // offset wins over cursor. A negative offset becomes 0, and a blank offset falls through to
  // cursor, whose leading digits in "9x" give 9.
  EXPECT_EQ(offsetParam(get("/", {{"offset", "3"}, {"cursor", "15"}})), 3);
  EXPECT_EQ(offsetParam(get("/", {{"offset", "-4"}})), 0);
  EXPECT_EQ(offsetParam(get("/", {{"offset", " "}, {"cursor", "9x"}})), 9);

  // Only "true", "yes" and "1", trimmed and "TRUE" included, ask for recent entries; "on" does
  // not.
  const std::pair<const char*, bool> recents[] = {{"TRUE", true}, {" yes ", true}, {"1", true},
                                                  {"on", false},  {"", false},     {"no", false}};
  for (const auto& [text, want] : recents) EXPECT_EQ(wantRecent(get("/", {{"recent", text}})), want) << text;
  EXPECT_FALSE(wantRecent(get("/")));
}

}  // namespace
}  // namespace gatewarden::api
