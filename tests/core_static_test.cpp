// The static UI over real HTTP: fallback, guard, hardening headers and the
// standard file answer (types, conditional requests, ranges).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

class StaticUI : public ::testing::Test {
 protected:
  // Runs before each test, so each test gets fresh directories and its own agent; files a test
  // writes later (big.txt, empty.txt) are added to the root the agent is already serving.
  void SetUp() override {
    index = "<!doctype html><title>GateWarden</title>";
    ui.Write("index.html", index);
    ui.Write("assets/app.js", "console.log('gw');\n");
    ui.Write("assets/style.css", "body{}\n");
    ui.Write("docs/readme", "<html><body>hi</body></html>");
    // The length argument is needed: built from the literal alone, the string would stop at the
    // first NUL byte and be empty.
    ui.Write("blob", std::string("\x00\x01\x02\x03", 4));
    // Exactly ten bytes, so every Content-Range total reads "/10" and each range's body can be
    // traced by its digits.
    ui.Write("digits.txt", "0123456789");
    // The traversal test drops the leading character of the returned path and appends the rest
    // after its climbing segments.
    secret = outside.Write("secret.txt", "TOP-SECRET");
    // An old, fixed modification time for the conditional request checks.
    struct utimbuf t {1600000000, 1600000000};
    ::utime((ui.path() + "/digits.txt").c_str(), &t);
    // The root is spelled with a doubled slash and a trailing ".", so every test here runs against
    // a root given in non-canonical form.
    agent = std::make_unique<Agent>(AgentOptions{.args = {"-ui-dir", ui.path() + "//."}});
  }
  // ui is the served root; outside holds the file that must never be reachable.
  TempDir ui, outside;
  // index is the expected body of every fallback answer.
  std::string index, secret;
  std::unique_ptr<Agent> agent;
};

TEST_F(StaticUI, FallbackTypesAndHardeningHeaders) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // Paths with no file behind them, and directories, get the root index with 200 rather than a 404
  // or a listing; the extensionless file is typed by its content, and the NUL bytes get the binary
  // type.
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
    // The same hardening headers are expected on every answer, fallback and real file alike.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "font-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    // Even the fallback index carries a modification time.
    EXPECT_FALSE(r.header("Last-Modified").empty());
  }
  // Asking for index.html by name redirects to its directory and keeps the query string as sent.
  HttpResponse redirect = agent->Get("/gatewarden/ui/index.html?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/gatewarden/ui/?x=1");
  // Only reads are accepted on the UI path.
  EXPECT_EQ(agent->Request("POST", "/gatewarden/ui/").status, 405);
}

TEST_F(StaticUI, NothingOutsideTheRootIsServed) {
  // Last path component of the outside directory, named relatively by the target that climbs with
  // encoded slashes.
  std::string rel = outside.path().substr(outside.path().rfind('/') + 1);
  // Four spellings of climbing out of the root: plain "..", percent-encoded dots, encoded slashes,
  // and both mixed.
  const std::string targets[] = {
      "/gatewarden/ui/../../../../../../" + secret.substr(1),
      "/gatewarden/ui/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/" + secret.substr(1),
      "/gatewarden/ui/..%2f..%2f..%2f..%2f..%2f" + rel + "%2fsecret.txt",
      "/gatewarden/ui/%2e%2e%2f%2e%2e%2f..%2f..%2f" + secret.substr(1),
  };
  for (const auto& t : targets) {
    HttpResponse r = agent->Get(t);
    // A target may first get a normalising redirect; up to three hops are followed, so the final
    // answer is checked without looping forever.
    for (int hop = 0; hop < 3 && r.status == 301; ++hop) r = agent->Get(r.header("Location"));
    // Any status is acceptable, as long as the outside file's text never comes back.
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << t;
  }
}

TEST_F(StaticUI, ConditionalRequestsAndRanges) {
  HttpResponse whole = agent->Get("/gatewarden/ui/digits.txt");
  ASSERT_EQ(whole.status, 200);
  // The fixed modification time set in SetUp, rendered as an HTTP date.
  EXPECT_EQ(whole.header("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // An If-Modified-Since equal to the file's time gives 304; one a day earlier gives a full 200.
  EXPECT_EQ(agent->Get("/gatewarden/ui/digits.txt", {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:40 GMT"}}).status,
            304);
  EXPECT_EQ(agent->Get("/gatewarden/ui/digits.txt", {{"If-Modified-Since", "Sat, 12 Sep 2020 12:26:40 GMT"}}).status,
            200);

  // Ranges are inclusive: 2-4 covers offsets 2, 3 and 4, so "234", and the total after the slash
  // is the file size.
  HttpResponse one = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.header("Content-Range"), "bytes 2-4/10");

  // A suffix range counts from the end: -3 on ten bytes is offsets 7 to 9.
  HttpResponse suffix = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "789");

  // Two disjoint ranges become a multipart answer; the open range 8- ends at the last byte, so it
  // is reported as 8-9, and each part carries the file's own type.
  HttpResponse multi = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"),
            std::string::npos)
      << multi.body;
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10"), std::string::npos);

  // A range starting past the end cannot be satisfied, and the answer names only the total size.
  HttpResponse bad = agent->Get("/gatewarden/ui/digits.txt", {{"Range", "bytes=50-60"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */10");
}

// Every header name of a raw answer, lower-cased.
std::vector<std::string> headerNames(const HttpResponse& r) {
  // Parsed names come first, then every name found in the raw head, so a header the parser dropped
  // or merged still shows up.
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  // The head ends at the first blank line; with none, find returns npos and the whole raw answer
  // is scanned.
  std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n"));
  // Lines the parser might have folded away: any line break inside the head.
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
    // The name runs from just after a line break to the next ':'; the status line is skipped
    // because the scan starts at the first '\n'.
    std::string name = head.substr(at + 1, head.find(':', at + 1) - at - 1);
    // Passed through unsigned char, since std::tolower needs a non-negative value; lower case
    // makes the "set-cookie" comparison case-insensitive.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(name);
  }
  return names;
}

TEST_F(StaticUI, IndexRedirectIsReEncodedEscapedAndBounded) {
  // The encoded markup stays encoded in Location, except %2F, which comes back as '/'; the body
  // escapes '&' as &amp; and holds no raw tag.
  HttpResponse markup = agent->Get("/gatewarden/ui/%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E/index.html?a=1&b=2");
  EXPECT_EQ(markup.status, 301) << markup.raw;
  EXPECT_EQ(markup.header("Location"), "/gatewarden/ui/%22%3E%3Cscript%3Ealert(1)%3C/script%3E/?a=1&b=2");
  EXPECT_EQ(markup.body.find("<script"), std::string::npos) << markup.body;
  EXPECT_EQ(markup.body,
            "<a href=\"/gatewarden/ui/%22%3E%3Cscript%3Ealert(1)%3C/script%3E/?a=1&amp;b=2\">Moved "
            "Permanently</a>.\n");

  // An encoded CR LF stays in Location as an escape with upper-case hex, never as a line break
  // that would start a new header.
  HttpResponse split = agent->Get("/gatewarden/ui/a%0d%0aSet-Cookie:%20evil=1/index.html");
  EXPECT_EQ(split.status, 301) << split.raw;
  EXPECT_EQ(split.header("Location"), "/gatewarden/ui/a%0D%0ASet-Cookie:%20evil=1/");
  for (const auto& n : headerNames(split)) EXPECT_NE(n, "set-cookie") << split.raw;

  // A 70000-byte query and a 9000-byte segment are both refused with 414, and no redirect is built
  // for them.
  for (const std::string& t : {"/gatewarden/ui/x/index.html?" + std::string(70000, 'a'),
                               "/gatewarden/ui/" + std::string(9000, 'x') + "/index.html"}) {
    HttpResponse r = agent->Get(t);
    EXPECT_EQ(r.status, 414) << r.raw.substr(0, 200);
    EXPECT_FALSE(r.has("Location"));
  }
  // The agent still answers normally after the oversized requests.
  EXPECT_EQ(agent->Get("/gatewarden/ui/").status, 200);
}

TEST_F(StaticUI, PathsWithNulAreRefused) {
  // Encoded NUL bytes anywhere in the name, even after a real file's name, are refused rather than
  // cutting the name at the NUL.
  for (std::string t : {"/gatewarden/ui/digits.txt%00.png", "/gatewarden/ui/digits.txt%00",
                               "/gatewarden/ui/%00", "/gatewarden/ui/assets/app.js%00.css"}) {
    HttpResponse r = agent->Get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << t;
    // The refusal is the API's JSON not-found answer, not the UI's index fallback.
    EXPECT_EQ(r.body, "{\n  \"basePath\": \"/gatewarden\",\n  \"error\": \"not found\"\n}\n") << t;
  }
}

TEST_F(StaticUI, RangesAreMergedAndTheirNumberIsBounded) {
  auto get = [&](const std::string& range) {
    return agent->Get("/gatewarden/ui/digits.txt", {{"Range", range}});
  };
  // Overlapping, repeated and adjacent ranges are merged into one.
  struct Case {
    // Traced: 5-, -3 and 0- on ten bytes are 5-9, 7-9 and 0-9, which merge into the whole file yet
    // still give 206; 3-4 and 4-7 merge into 3-7, which then joins 7-8 to give 3-8.
    std::string range, body, contentRange;
  } singles[] = {
      {"bytes=0-4,2-6", "0123456", "bytes 0-6/10"},
      {"bytes=-1,-1", "9", "bytes 9-9/10"},
      {"bytes=0-0,1-1,2-2", "012", "bytes 0-2/10"},
      {"bytes=5-,-3,0-", "0123456789", "bytes 0-9/10"},
      {"bytes=7-8,3-4,4-7", "345678", "bytes 3-8/10"},
  };
  // Each list collapses to one range, so the answer is a single part with one Content-Range, not
  // multipart.
  for (const auto& c : singles) {
    HttpResponse r = get(c.range);
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
  }
  // Disjoint ranges stay apart, in ascending order.
  HttpResponse two = get("bytes=8-,0-1");
  EXPECT_EQ(two.status, 206);
  auto first = two.body.find("Content-Range: bytes 0-1/10"), second = two.body.find("Content-Range: bytes 8-9/10");
  EXPECT_NE(first, std::string::npos) << two.body;
  EXPECT_NE(second, std::string::npos) << two.body;
  EXPECT_LT(first, second);

  // 21,000 one-byte suffixes in a 63 KB header on a 405 KB file: never more
  // than the file itself.
  const std::string big(405000, 'z');
  ui.Write("big.txt", big);
  // All 21000 copies of "-1" name the last byte, 404999, and merge into one byte instead of
  // repeating it for each copy.
  std::string many = "bytes=-1";
  for (int i = 1; i < 21000; ++i) many += ",-1";
  HttpResponse amp = agent->Get("/gatewarden/ui/big.txt", {{"Range", many}});
  // Either a single part or the whole file is acceptable; the size bound is the point.
  EXPECT_TRUE(amp.status == 200 || amp.status == 206) << amp.raw.substr(0, 300);
  EXPECT_LE(amp.body.size(), big.size());
  // Headers and any multipart framing get less than 4 KB of room beyond the file.
  EXPECT_LT(amp.raw.size(), big.size() + 4096);

  // Up to 100 parts are answered part by part; beyond that the whole file.
  auto spaced = [](int n) {
    // Builds n one-byte ranges ten bytes apart (0-0, 10-10, …), so none of them merge; for n=100
    // the last is 990-990.
    std::string r = "bytes=";
    for (int i = 0; i < n; ++i) r += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    return r;
  };
  HttpResponse hundred = agent->Get("/gatewarden/ui/big.txt", {{"Range", spaced(100)}});
  EXPECT_EQ(hundred.status, 206);
  EXPECT_NE(hundred.body.find("Content-Range: bytes 990-990/405000"), std::string::npos);
  // 101 parts are over the limit, so the whole file comes back with 200.
  HttpResponse more = agent->Get("/gatewarden/ui/big.txt", {{"Range", spaced(101)}});
  EXPECT_EQ(more.status, 200);
  EXPECT_EQ(more.body.size(), big.size());

  // No range of an empty file can be named: the whole (empty) file.
  ui.Write("empty.txt", "");
  // On a zero-byte file the suffix -5 names no byte; the whole empty file comes back, with neither
  // 416 nor a Content-Range.
  HttpResponse empty = agent->Get("/gatewarden/ui/empty.txt", {{"Range", "bytes=-5"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.has("Content-Range"));
}

// ui.staticDir "" (or '') means the built-in directory, never the agent's
// working directory.
TEST(StaticUIEmptyDir, MeansTheBuiltInDirectoryNotTheWorkingDirectory) {
  TempDir cwd;
  cwd.Write("secret.txt", "TOP-SECRET");
  cwd.Write("index.html", "WORKING-DIRECTORY-INDEX");
  // A wrapper that changes into the temporary directory and then runs the agent with the given
  // arguments, so the working directory holds files that must not be served.
  const std::string wrapper =
      cwd.Write("run.sh", "#!/bin/sh\ncd \"" + cwd.path() + "\" && exec \"$GW_AGENT_BIN\" \"$@\"\n", 0755);
  struct stat st {};
  // The exact not-installed answer can only be checked where the built-in directory is absent.
  const bool installed = ::stat("/usr/share/gatewarden/ui", &st) == 0;
  // Three spellings of an empty value: double quotes, double quotes followed by a comment and
  // another key, and single quotes.
  for (std::string yaml : {"ui:\n  staticDir: \"\"\n", "ui:\n  staticDir: \"\"  # none\n  title: x\n",
                                  "ui:\n  staticDir: ''\n"}) {
    Agent a({.configYaml = yaml, .program = wrapper});
    for (std::string t : {"/gatewarden/ui/secret.txt", "/gatewarden/ui/", "/gatewarden/ui/x"}) {
      HttpResponse r = a.Get(t);
      EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << yaml;
      EXPECT_EQ(r.body.find("WORKING-DIRECTORY-INDEX"), std::string::npos) << yaml;
      if (!installed) {
        EXPECT_EQ(r.status, 404) << yaml << t;
        EXPECT_EQ(r.body,
                  "{\n  \"error\": \"UI files are not installed\",\n  \"staticDir\": \"/usr/share/gatewarden/ui\"\n}\n")
            << yaml << t;
      }
    }
    TempDir d;
    // The config check reports the directory it resolved; the surrounding spaces anchor the match
    // to the whole item.
    RunOutput check = RunAgent({"-check-config", "-config", d.Write("agent.yaml", yaml)});
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find(" ui.dir=/usr/share/gatewarden/ui "), std::string::npos) << check.out;
  }
}

// Extracts the value of the first attr="..." after needle in html.
std::string attrAfter(const std::string& html, const std::string& needle, const std::string& attr) {
  // Returns a marker instead of a value on a miss, so a failed EXPECT_EQ shows what was missing.
  auto at = html.find(needle);
  if (at == std::string::npos) return "<no " + needle + ">";
  // The attribute is searched from the needle onwards, so it can be found in a later element if
  // the needle's own tag lacks it.
  auto a = html.find(attr + "=\"", at);
  if (a == std::string::npos) return "<no " + attr + ">";
  // Skips the attribute name, the '=' and the opening quote.
  a += attr.size() + 2;
  return html.substr(a, html.find('"', a) - a);
}

// The built UI (build/ui, next to the agent) from any URL below its path and
// under any base path: the page names its own location (<base href>) and the
// API's base path, and every asset it links resolves to the asset. That the
// script then calls the API only under that base path is checked in a real
// browser by tests/ui/e2e.mjs.
TEST(StaticUIDeepLinks, ThePageReachesItsAssetsFromAnyURLAndBasePath) {
  const std::string agentBin = GW_AGENT_BIN;
  // The built UI sits in a ui directory next to the agent binary.
  const std::string uiDir = agentBin.substr(0, agentBin.rfind('/')) + "/ui";
  if (::access((uiDir + "/index.html").c_str(), F_OK) != 0) GTEST_SKIP() << "no web UI in " << uiDir << ": " << GW_UI_ABSENT;
  // The second setup expects the trailing '/' of /edge/ to be dropped from the reported base path;
  // the third moves only the API's base path.
  struct Setup {
    std::string yaml, uiPath, basePath;
  } setups[] = {
      {"", "/gatewarden/ui/", "/gatewarden"},
      {"server:\n  basePath: /edge/\nui:\n  path: /console\n", "/console/", "/edge"},
      {"server:\n  basePath: /edge\n", "/gatewarden/ui/", "/edge"},  // the UI stays where it is
  };
  for (const auto& s : setups) {
    Agent a({.configYaml = s.yaml, .args = {"-ui-dir", uiDir}});
    // Deep links, a directory and a path that looks like an asset all get the index page.
    for (std::string rest : {"", "app/settings", "app/", "a/b/c/d", "app/style.css"}) {
      HttpResponse page = a.Get(s.uiPath + rest);
      ASSERT_EQ(page.status, 200) << s.uiPath + rest;
      ASSERT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
      const std::string& html = page.body;
      EXPECT_EQ(attrAfter(html, "<base", "href"), s.uiPath) << s.uiPath + rest;
      EXPECT_EQ(attrAfter(html, "<meta name=\"gatewarden-base-path\"", "content"), s.basePath) << s.uiPath + rest;
      EXPECT_EQ(html.find("{{"), std::string::npos) << "no placeholder left";
      EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script";
      // Every linked asset, resolved against the base, is the asset itself.
      int assets = 0;
      for (std::string attr : {"href=\"", "src=\""}) {
        for (size_t at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
          size_t v = at + attr.size();
          std::string url = html.substr(v, html.find('"', v) - v);
          // The <base href> itself is skipped, found by the nearest '<' before the attribute.
          if (html.compare(html.rfind('<', at), 5, "<base") == 0) continue;
          ASSERT_FALSE(url.empty());
          // A leading '/' would bypass <base> and break under any other UI path.
          ASSERT_NE(url[0], '/') << "relative to the base: " << url;
          if (url.rfind("./", 0) == 0) url.erase(0, 2);  // as a browser resolves it
          HttpResponse asset = a.Get(s.uiPath + url);
          EXPECT_EQ(asset.status, 200) << url;
          EXPECT_EQ(asset.body, ReadFile(uiDir + "/" + url)) << url;
          // Not the HTML index, so the path reached a real file rather than the fallback.
          EXPECT_NE(asset.header("Content-Type"), "text/html; charset=utf-8") << url;
          ++assets;
        }
      }
      EXPECT_GE(assets, 2) << html;
    }
    HttpResponse idx = a.Get(s.uiPath);
    // The index answers 304 to its own Last-Modified.
    EXPECT_EQ(a.Get(s.uiPath, {{"If-Modified-Since", idx.header("Last-Modified")}}).status, 304);
  }
}

TEST(StaticUIMissing, EmptyOrMissingDirectory) {
  TempDir empty;
  // An empty root and one that does not exist are both treated as not installed, and the body
  // names the directory exactly as given.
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
