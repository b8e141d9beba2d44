/*
 * Checks the stub_status parser against a table of pages, then checks that its error text quotes
 * only a short, cleaned excerpt, then drives the collector through a fake HTTP server. Parser
 * cases check the seven counters in record order on success and, on failure, that the error
 * contains a fragment and the record was not touched. Collector cases cover a good page, an HTML
 * body served with status 200, a 404, an empty URL and a disabled collector. A last test sets the
 * other nginx sources to "off" and checks that each reports one "not configured" error under its
 * own source name.
 */
#include "internal/collectors/nginx/stub_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/util/context.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::nginx {
namespace {

// Written by nginx 1.22 (each value line ends in a blank).
const std::string kReal =
    "Active connections: 291 \nserver accepts handled requests\n 16630948 16630948 31070465 \n"
    "Reading: 6 Writing: 179 Waiting: 106 \n";

TEST(ParseStubStatus, Pages) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<int64_t> want;  // active accepted handled requests reading writing waiting; empty: an error
    std::string errorHas;
  };
  // "largest value" is 2^63-1 and "overflow" is 2^63, one past it. "too large" only adds blank
  // lines, which are allowed at the end, but the page passes kStubStatusMaxBytes (4096), so the
  // size check rejects it.
  const std::vector<Case> cases = {
      {"real page", kReal, {291, 16630948, 16630948, 31070465, 6, 179, 106}, ""},
      {"extra spaces and tabs",
       "  Active   connections:\t7\nserver  accepts handled\trequests \n1   2 3\n Reading: 0  Writing: 1 Waiting:  6\n",
       {7, 1, 2, 3, 0, 1, 6}, ""},
      {"CRLF and trailing blank lines",
       "Active connections: 1\r\nserver accepts handled requests\r\n 5 5 9\r\nReading: 0 Writing: 1 Waiting: 0\r\n\r\n\n",
       {1, 5, 5, 9, 0, 1, 0}, ""},
      {"no final line feed", "Active connections: 1\nserver accepts handled requests\n1 1 1\nReading: 0 Writing: 1 Waiting: 0",
       {1, 1, 1, 1, 0, 1, 0}, ""},
      {"largest value", "Active connections: 9223372036854775807\nserver accepts handled requests\n0 0 0\nReading: 0 Writing: 0 Waiting: 0\n",
       {9223372036854775807, 0, 0, 0, 0, 0, 0}, ""},
      {"missing line", "Active connections: 1\nserver accepts handled requests\n 5 5 9\n", {}, "3 of its 4 lines"},
      {"empty page", "", {}, "0 of its 4"},
      {"extra line", kReal + "Dropped: 4\n", {}, "line 5"},
      {"negative", "Active connections: -1\nserver accepts handled requests\n 5 5 9\nReading: 0 Writing: 1 Waiting: 0\n", {},
       "line 1"},
      {"overflow", "Active connections: 1\nserver accepts handled requests\n 9223372036854775808 5 9\nReading: 0 Writing: 1 Waiting: 0\n",
       {}, "out of range"},
      {"two values only", "Active connections: 1\nserver accepts handled requests\n 5 9\nReading: 0 Writing: 1 Waiting: 0\n", {},
       "line 3"},
      {"fraction", "Active connections: 1\nserver accepts handled requests\n 5 5 9\nReading: 0.5 Writing: 1 Waiting: 0\n", {},
       "line 4"},
      {"labels out of order", "Active connections: 1\nserver accepts handled requests\n 5 5 9\nWriting: 0 Reading: 1 Waiting: 0\n",
       {}, "line 4"},
      {"HTML error page",
       "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
       "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
       {}, "line 1"},
      {"telemetry JSON instead", R"({"schema":"quorix.gatewarden.nginx.telemetry.v1"})", {}, "line 1"},
      {"too large", kReal + std::string(5000, '\n'), {}, "not a stub_status page"},
  };
  for (const auto& c : cases) {
    StubStatus s;
    // The parser rejects negative values, so it can never write -7; finding -7 after an error
    // shows the record was left alone.
    s.Active = -7;  // left alone on error
    util::Error err = parseStubStatus(c.page, s);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.name;
      // The test matches a fragment of the message, not the whole text, so the message can be
      // reworded as long as the line number or reason stays in it.
      EXPECT_NE(err->find(c.errorHas), std::string::npos) << c.name << ": " << *err;
      EXPECT_EQ(s.Active, -7) << c.name;
      continue;
    }
    // The streamed *err is evaluated only when the assertion fails, which is exactly when err
    // holds a message.
    ASSERT_FALSE(err) << c.name << ": " << *err;
    EXPECT_EQ((std::vector<int64_t>{s.Active, s.Accepted, s.Handled, s.Requests, s.Reading, s.Writing, s.Waiting}),
              c.want)
        << c.name;
  }
}

// Error text never carries the page's control bytes or its whole length.
TEST(ParseStubStatus, ErrorQuotesABoundedExcerpt) {
  StubStatus s;
  util::Error err = parseStubStatus("\x1b[31m" + std::string(300, 'x') + "\nb\nc\nd\n", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->find('\x1b'), std::string::npos) << *err;
  EXPECT_LT(err->size(), 200u) << *err;
}

TEST(CollectStubStatus, FetchesParsesAndReports) {
  testsupport::FakeHttpServer srv;
  srv.Set("/stub", {.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = kReal});
  // The body is served with status 200, so only the parser can reject it; its error has to reach
  // the record's Errors.
  srv.Set("/html", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>nope</html>\n"});
  srv.Set("/gone", {.status = 404, .body = "gone"});
  const util::Context ctx = util::Context::Background();
  // Each call builds a new collector from a fresh config, so no state carries over between calls.
  auto collect = [&](const std::string& url, bool enabled = true) {
    config::NginxConfig cfg;
    cfg.StubStatusURL = url;
    cfg.Enabled = enabled;
    return New(cfg).CollectStubStatus(ctx);
  };

  StubStatus ok = collect(srv.url("/stub"));
  EXPECT_TRUE(ok.Available);
  EXPECT_TRUE(ok.Errors.empty());
  EXPECT_EQ(ok.SourceURL, srv.url("/stub"));
  EXPECT_EQ(ok.Requests, 31070465);

  StubStatus html = collect(srv.url("/html"));
  EXPECT_FALSE(html.Available);
  ASSERT_EQ(html.Errors.size(), 1u);
  EXPECT_EQ(html.Errors[0].source, "nginx.stub_status");
  EXPECT_NE(html.Errors[0].message.find("line 1"), std::string::npos) << html.Errors[0].message;

  StubStatus gone = collect(srv.url("/gone"));
  ASSERT_EQ(gone.Errors.size(), 1u);
  // A non-200 reply is reported with this exact text, and the body is not parsed.
  EXPECT_EQ(gone.Errors[0].message, "http status 404");

  // The request count for /stub is saved here so the test can check that neither the empty URL nor
  // the disabled collector makes a request.
  const int before = srv.Count("/stub");
  StubStatus empty = collect("");
  ASSERT_EQ(empty.Errors.size(), 1u);
  EXPECT_NE(empty.Errors[0].message.find("not configured"), std::string::npos);
  StubStatus disabled = collect(srv.url("/stub"), false);
  ASSERT_EQ(disabled.Errors.size(), 1u);
  EXPECT_EQ(disabled.Errors[0].message, "collector disabled");
  EXPECT_EQ(srv.Count("/stub"), before);  // neither made a request
}

// A source switched off makes no request and says so.
TEST(CollectOff, NoRequestAndNotConfigured) {
  config::NginxConfig cfg;
  // Case and surrounding blanks do not matter: " OFF ", "off" and "Off" all switch a source off.
  cfg.StatusURL = " OFF ";
  cfg.StatusTreeURL = "off";
  cfg.MetricsURL = "Off";
  const Collector c = New(cfg);
  const util::Context ctx = util::Context::Background();
  const Live live = c.CollectLive(ctx);
  const StatusTree tree = c.CollectStatusTree(ctx);
  const PrometheusScrape prom = c.CollectPrometheus(ctx);
  EXPECT_FALSE(live.Available || tree.Available || prom.Available);
  for (const auto* errs : {&live.Errors, &tree.Errors, &prom.Errors}) {
    ASSERT_EQ(errs->size(), 1u);
    EXPECT_NE(errs->front().message.find("not configured"), std::string::npos) << errs->front().message;
  }
  EXPECT_EQ(live.Errors[0].source, "nginx");
  EXPECT_EQ(tree.Errors[0].source, "nginx.status_tree");
  EXPECT_EQ(prom.Errors[0].source, "nginx.prometheus");
}

}  // namespace
}  // namespace gatewarden::nginx
