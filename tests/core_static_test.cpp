// The static UI over real HTTP: fallback, guard, hardening headers and the
// standard file answer (types, conditional requests, ranges).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

class StaticUI : public ::testing::Test {
 protected:
  void SetUp() override {
    index = "<!doctype html><title>GateWarden</title>";
    ui.Write("index.html", index);
    ui.Write("assets/app.js", "console.log('gw');\n");
    ui.Write("assets/style.css", "body{}\n");
    ui.Write("docs/readme", "<html><body>hi</body></html>");
    ui.Write("blob", std::string("\x00\x01\x02\x03", 4));
    ui.Write("digits.txt", "0123456789");
    secret = outside.Write("secret.txt", "TOP-SECRET");
    // An old, fixed modification time for the conditional request checks.
    struct utimbuf t {1600000000, 1600000000};
    ::utime((ui.path() + "/digits.txt").c_str(), &t);
    agent = std::make_unique<Agent>(AgentOptions{.args = {"-ui-dir", ui.path() + "//."}});
  }
  TempDir ui, outside;
  std::string index, secret;
  std::unique_ptr<Agent> agent;
};

TEST_F(StaticUI, FallbackTypesAndHardeningHeaders) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/gatewarden/ui/", index, "text/html; charset=utf-8"},
      {"/gatewarden/ui/app/settings", index, "text/html; charset=utf-8"},
      {"/gatewarden/ui/assets/", index, "text/html; charset=utf-8"},  // a directory: the root's index, no listing
      {"/gatewarden/ui/assets/app.js", "console.log('gw');\n", "text/javascript; charset=utf-8"},
      {"/gatewarden/ui/assets/style.css", "body{}\n", "text/css; charset=utf-8"},
      {"/gatewarden/ui/docs/readme", "<html><body>hi</body></html>", "text/html; charset=utf-8"},  // sniffed
      {"/gatewarden/ui/blob", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    HttpResponse r = agent->Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_FALSE(r.header("Last-Modified").empty());
  }
  HttpResponse redirect = agent->Get("/gatewarden/ui/index.html?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/gatewarden/ui/?x=1");
  EXPECT_EQ(agent->Request("POST", "/gatewarden/ui/").status, 405);
}

TEST_F(StaticUI, NothingOutsideTheRootIsServed) {
  std::string rel = outside.path().substr(outside.path().rfind('/') + 1);
  const std::string targets[] = {
      "/gatewarden/ui/../../../../../../" + secret.substr(1),
      "/gatewarden/ui/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/" + secret.substr(1),
      "/gatewarden/ui/..%2f..%2f..%2f..%2f..%2f" + rel + "%2fsecret.txt",
      "/gatewarden/ui/%2e%2e%2f%2e%2e%2f..%2f..%2f" + secret.substr(1),
  };
  for (const auto& t : targets) {
    HttpResponse r = agent->Get(t);
    for (int hop = 0; hop < 3 && r.status == 301; ++hop) r = agent->Get(r.header("Location"));
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << t;
  }
}

TEST_F(StaticUI, ConditionalRequestsAndRanges) {
  HttpResponse whole = agent->Get("/gatewarden/ui/digits.txt");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  EXPECT_EQ(agent->Get("/gatewarden/ui/digits.txt", {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:40 GMT"}}).status,
            304);
  EXPECT_EQ(agent->Get("/gatewarden/ui/digits.txt", {{"If-Modified-Since", "Sat, 12 Sep 2020 12:26:40 GMT"}}).status,
            200);

  HttpResponse one = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.header("Content-Range"), "bytes 2-4/10");

  HttpResponse suffix = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "789");

  HttpResponse multi = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"),
            std::string::npos)
      << multi.body;
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10"), std::string::npos);

  HttpResponse bad = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=50-60"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */10");
}

TEST(StaticUIMissing, EmptyOrMissingDirectory) {
  TempDir empty;
  const std::string dirs[] = {empty.path(), empty.path() + "/missing"};
  for (const auto& d : dirs) {
    Agent a({.args = {"-ui-dir", d}});
    HttpResponse r = a.Get("/gatewarden/ui/anything");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\n  \"error\": \"UI files are not installed\",\n  \"staticDir\": \"" + d + "\"\n}\n");
  }
}

}  // namespace
}  // namespace gatewarden::testsupport
