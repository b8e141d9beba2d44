/*
 * Unit tests for the router and the request helpers. They cover path cleaning, the failure guard's
 * 500 answer, which requests are quick, refusal of a UI path on the catch-all, base and UI path
 * derivation with effective version and stream, and the limit, offset and recent parsers. Requests
 * are built in memory with get, so no network is used.
 */
#include "internal/server/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "internal/server/params.hpp"
#include "internal/server/write_json.hpp"

namespace gatewarden::server {
namespace {

// Builds a GET whose target equals its path; query pairs are given already decoded.
Request get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.query = std::move(query);
  return r;
}

TEST(CleanPath, Table) {
  // Each pair is an input and its expected cleaned path. ".." never climbs above the root, and a
  // trailing slash survives.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"", "/"},           {"//a", "/a"},       {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/..", "/"},        {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  {"/a/.", "/a"},      {"/x/", "/x/"},      {"/../../etc", "/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Router, FailureGuardAnswers500AndKeepsNosniff) {
  App app = New(config::Default(), {"0.9.6", "rpm", "Quorix.Container"});
  auto built = Handler(app);
  ASSERT_FALSE(built.err);
  // Routes are added straight into the built table, which is a public map, to force one throw
  // before the answer starts and one after.
  built.router.exact["/boom"] = {[](const App&, const Request&, Response&) { throw std::runtime_error("kaboom"); },
                                 Router::Policy::Read};
  built.router.exact["/half"] = {[](const App&, const Request&, Response& w) {
                                   writeJSON(w, 202, std::map<std::string, int>{{"n", 1}});
                                   throw std::runtime_error("late");
                                 },
                                 Router::Policy::Read};
  Response w;
  built.router.Serve(get("/boom"), w);
  // The guard's 500 keeps the nosniff header that Serve set before calling the handler.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "{\n  \"error\": \"internal error\"\n}\n");

  // An answer already begun keeps its status; the error document follows it.
  Response h;
  built.router.Serve(get("/half"), h);
  EXPECT_EQ(h.status, 202);
  EXPECT_EQ(h.body, "{\n  \"n\": 1\n}\n{\n  \"error\": \"internal error\"\n}\n");
}

TEST(Router, OnlyAnswersThatCannotBlockAreQuick) {
  App app = New(config::Default(), {});
  auto built = Handler(app);
  ASSERT_FALSE(built.err);
  auto req = [](const std::string& method, const std::string& path) {
    Request r = get(path);
    r.method = method;
    return r;
  };
  // Quick cases: the not-found answer, an uncleaned path, the bare UI path (a redirect) and a POST
  // on a read route. Cases that run on workers: the WAF status, nginx live, a UI file and the mode
  // route.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"GET", "/gatewarden/agent/healthz", true},     {"GET", "/gatewarden/api/v1/runtime", true},
      {"GET", "/gatewarden/nowhere", true},           {"GET", "/gatewarden//agent/healthz", true},
      {"GET", "/gatewarden/ui", true},                {"POST", "/gatewarden/api/v1/waf/status", true},
      {"GET", "/gatewarden/api/v1/waf/status", false}, {"GET", "/gatewarden/api/v1/nginx/live", false},
      {"GET", "/gatewarden/ui/app.js", false},        {"GET", "/gatewarden/api/v1/waf/mode", false},
  };
  for (const auto& [method, path, quick] : cases) EXPECT_EQ(built.router.Quick(req(method, path)), quick) << path;
}

TEST(Router, UIPathOnCatchAllIsRefused) {
  config::Config cfg = config::Default();
  // A UI path of "/" is an error only while the UI is enabled.
  cfg.UI.Path = "/";
  App app = New(cfg, {});
  EXPECT_TRUE(Handler(app).err);
  cfg.UI.Enabled = false;
  App off = New(cfg, {});
  EXPECT_FALSE(Handler(off).err);
}

TEST(App, BasePathAndEffectiveIdentity) {
  // A base path that cleans to nothing falls back to "/gatewarden", and a trailing slash is
  // dropped.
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
  // A non-empty identity given to New overrides the configured version and stream; the stream
  // comes from its third field, "T" here.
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
  // Each row holds the limit text, whether the parameter is present, and the expected value with
  // default 200. The 20-digit number overflows leadingInt and falls back to the default.
  const L limits[] = {{"", false, 200}, {" 7 ", true, 7},   {"50abc", true, 50},   {"abc", true, 200},
                      {"0", true, 200}, {"-3", true, 200}, {"5000", true, 1000}, {"99999999999999999999", true, 200},
                      {"+12", true, 12}, {"  ", true, 200}};
  for (const auto& c : limits) {
    Request r = c.present ? get("/", {{"limit", c.text}}) : get("/");
    EXPECT_EQ(limitParam(r, 200), c.want) << c.text;
  }
  EXPECT_EQ(offsetParam(get("/")), 0);
  EXPECT_EQ(offsetParam(get("/", {{"cursor", "15"}})), 15);
  // offset takes precedence over cursor. A blank offset falls back to cursor, whose trailing junk
  // is ignored.
  EXPECT_EQ(offsetParam(get("/", {{"offset", "3"}, {"cursor", "15"}})), 3);
  EXPECT_EQ(offsetParam(get("/", {{"offset", "-4"}})), 0);
  EXPECT_EQ(offsetParam(get("/", {{"offset", " "}, {"cursor", "9x"}})), 9);

  // Only "1", "true" and "yes" count as true, in any case and after trimming whitespace.
  const std::pair<const char*, bool> recents[] = {{"TRUE", true}, {" yes ", true}, {"1", true},
                                                  {"on", false},  {"", false},     {"no", false}};
  for (const auto& [text, want] : recents) EXPECT_EQ(wantRecent(get("/", {{"recent", text}})), want) << text;
  EXPECT_FALSE(wantRecent(get("/")));
}

}  // namespace
}  // namespace gatewarden::server
