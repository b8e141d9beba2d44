/*
 * Tests the HTTP GET helpers against an in-process fake server that serves canned answers and
 * records requests and connections. The cases cover error statuses, empty and malformed JSON
 * bodies, the body cap and per-call limits, and time limits on slow headers and slow bodies. They
 * also cover refused connections, scheme checks, cancellation and deadlines, redirects, connection
 * reuse on a thread, proxy variables in the environment and concurrent use. Error expectations pin
 * the exact "Get \"<url>\": ..." text, so wording changes in the client show up here.
 */
#include "internal/util/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fake_http.hpp"

namespace gatewarden::util {
namespace {

using namespace std::chrono_literals;
using testsupport::CannedAnswer;
using testsupport::FakeHttpServer;

// A limit well above any local round trip, used for fetches that are meant to succeed.
const Duration kLimit = 10s;

// Matches names exactly and case-sensitively, and returns "" when the header is absent, so an
// empty expectation also asserts absence.
std::string headerValue(const Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is stored only when the variable is set, so the destructor can tell an unset
  // variable from an empty one and restore either.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Keeps the caller's pointer, so the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Get, ErrorStatusKeepsStatusBodyAndHeaders) {
  FakeHttpServer srv;
  srv.Set("/status", {.status = 404, .headers = {{"X-Why", "gone"}}, .body = "no such page"});
  GetResult r = Get(Context::Background(), srv.url("/status"), kLimit);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such page");
  EXPECT_EQ(headerValue(r.headers, "X-Why"), "gone");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "http status 404");

  // The fake server records each request, so the method and the User-Agent can be checked as they
  // were sent.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "quorix-gatewarden-agent/0.9");
}

TEST(Get, EmptySuccessAndJSONDecodingError) {
  FakeHttpServer srv;
  srv.Set("/empty", {.status = 204});
  GetResult r = Get(Context::Background(), srv.url("/empty"), kLimit);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.err) << *r.err;

  // dest starts non-null. The empty 204 body is still decoded and fails, because GetJSON decodes
  // every 2xx body.
  json::Value dest = json::Value("untouched");
  GetResult j = GetJSON(Context::Background(), srv.url("/empty"), kLimit, dest);
  EXPECT_EQ(j.status, 204);
  EXPECT_TRUE(j.err);

  // The document is unterminated, so the error comes from decoding, while the body is still
  // returned as received.
  srv.Set("/truncated", {.status = 200, .body = R"({"a": [1, 2)"});
  j = GetJSON(Context::Background(), srv.url("/truncated"), kLimit, dest);
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.body, R"({"a": [1, 2)");
  EXPECT_TRUE(j.err);
}

TEST(GetJSON, KeepsNumberTextAndIgnoresTrailingBytes) {
  FakeHttpServer srv;
  // The 21-digit integer exceeds any 64-bit integer, and "1.50" would lose its trailing zero as a
  // double, so matching text shows numbers are kept literal. The junk after the object is ignored
  // because only the first value is decoded.
  srv.Set("/doc", {.body = R"({"requests": 123456789012345678901, "rate": 1.50} and then junk)"});
  json::Value doc;
  GetResult r = GetJSON(Context::Background(), srv.url("/doc"), kLimit, doc);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(doc.get("requests").number_text(), "123456789012345678901");
  EXPECT_EQ(doc.get("rate").number_text(), "1.50");
}

TEST(GetJSON, ErrorStatusIsReturnedWithoutDecoding) {
  FakeHttpServer srv;
  srv.Set("/doc", {.status = 503, .body = R"({"busy": true})"});
  json::Value doc;
  GetResult r = GetJSON(Context::Background(), srv.url("/doc"), kLimit, doc);
  EXPECT_EQ(r.status, 503);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "http status 503");
  // A status outside 2xx returns before decoding, so doc stays null.
  EXPECT_TRUE(doc.is_null());
}

TEST(Get, BodyIsCutSilentlyAt32MiB) {
  FakeHttpServer srv;
  std::string unit = "0123456789abcdef";  // 16 bytes
  // 40 MiB of 16-byte units is more than kBodyCap, so the body must stop at exactly 33,554,432
  // bytes.
  srv.Set("/big", {.body = unit, .repeat = (40u << 20) / unit.size()});
  GetResult r = Get(Context::Background(), srv.url("/big"), 60s);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 33554432u);
  EXPECT_EQ(r.body.substr(0, 16), unit);
  // The cap is a multiple of 16, so the last kept bytes form a whole unit. A shifted or repeated
  // piece would break this.
  EXPECT_EQ(r.body.substr(r.body.size() - 16), unit);
}

// A fetch with a limit of its own keeps that much of a body that does not
// end (or announces gigabytes) and stops there; a body of exactly the
// limit is whole.
TEST(Get, OwnLimitEndsTheTransferAtOneByteMore) {
  FakeHttpServer srv;
  const std::string unit = "0123456789abcdef";
  // /endless sends no Content-Length, and /announced announces 1 GiB. Both must stop at the
  // 4096-byte limit.
  srv.Set("/endless", {.body = unit, .noContentLength = true, .repeat = (1u << 30) / unit.size()});
  srv.Set("/announced", {.body = unit, .repeat = (1u << 30) / unit.size()});
  srv.Set("/exact", {.body = std::string(4096, 'e')});
  for (const char* path : {"/endless", "/announced"}) {
    GetResult r = Get(Context::Background(), srv.url(path), 60s, 4096);
    ASSERT_FALSE(r.err) << path << ": " << *r.err;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.size(), 4096u) << path;
    EXPECT_TRUE(r.truncated) << path;
    // The announced length is clamped to the limit before the reservation, so capacity stays near
    // 4096 rather than near the announced size.
    EXPECT_LE(r.body.capacity(), 65536u) << path << ": room taken for what the peer announced";
  }
  // Exactly limit bytes never exceed the room that is left, so the body callback never returns
  // short and truncated stays false.
  GetResult exact = Get(Context::Background(), srv.url("/exact"), 60s, 4096);
  ASSERT_FALSE(exact.err);
  EXPECT_EQ(exact.body, std::string(4096, 'e'));
  EXPECT_FALSE(exact.truncated);
}

TEST(Get, TimeLimitCoversSlowBodyAndSlowHeaders) {
  FakeHttpServer srv;
  // Headers at once, then 100 pieces 200 ms apart: far beyond the limit.
  srv.Set("/slow-body", {.body = std::string(100, 'x'), .chunkDelay = 200ms, .chunkSize = 1});
  srv.Set("/slow-head", {.body = "late", .headerDelay = 20s});
  for (const char* path : {"/slow-body", "/slow-head"}) {
    SCOPED_TRACE(path);
    // 300 ms is far below both delays. Even after headers arrive, status, body and headers stay
    // empty, because a transfer error returns before any of them are filled.
    GetResult r = Get(Context::Background(), srv.url(path), 300ms);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->rfind("Get \"" + srv.url(path) + "\": ", 0), 0u) << *r.err;
    // Only "deadline exceeded" is pinned, because the wording depends on whether a status line was
    // seen.
    EXPECT_NE(r.err->find("deadline exceeded"), std::string::npos) << *r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(Get, ConnectionRefusedNamesMethodURLAndCause) {
  // A port that was just free: nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system choose a free port, which getsockname reads back. Closing the
  // socket leaves nothing listening there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  GetResult r = Get(Context::Background(), url, kLimit);
  ASSERT_TRUE(r.err);
  // The refused connect is reported through the OS errno, as the lower-case errno text.
  EXPECT_EQ(*r.err, "Get \"" + url + "\": connect: connection refused");
  EXPECT_EQ(r.status, 0);
}

TEST(Get, RefusesURLsThatAreNotHTTPBeforeSendingAnything) {
  FakeHttpServer srv;
  srv.Set("/x", {.body = "ok"});
  std::string hostPort = "127.0.0.1:" + std::to_string(srv.port());
  // scheme is the text the error must quote. "localhost:" parses as a scheme, while a prefix that
  // starts with a digit or a slash, or an empty URL, gives none.
  struct Case {
    std::string url;
    std::string scheme;
  } cases[] = {
      {hostPort + "/x", ""},
      {"localhost:" + std::to_string(srv.port()) + "/x", "localhost"},
      {"//" + hostPort + "/x", ""},
      {"ftp://" + hostPort + "/x", "ftp"},
      {"file:///etc/hostname", "file"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    GetResult r = Get(Context::Background(), c.url, kLimit);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, "Get \"" + c.url + "\": unsupported protocol scheme \"" + c.scheme + "\"");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  // No case reached the server, which shows the scheme is checked before any connection is made.
  EXPECT_EQ(srv.TotalCount(), 0);
  // Upper-case schemes are still schemes.
  EXPECT_FALSE(Get(Context::Background(), "HTTP://" + hostPort + "/x", kLimit).err);
}

TEST(Get, ContextCancellationAndDeadlineStopTheFetch) {
  FakeHttpServer srv;
  // Without cancellation these would answer 200 after 20 s.
  srv.Set("/hang", {.body = "late", .headerDelay = 20s});

  Context parent = Context::Background();
  Context ctx = parent.WithCancel();
  // The canceller waits until the server has seen the request, so cancellation hits a transfer in
  // progress rather than the check made before it.
  std::thread canceller([&] {
    while (srv.Count("/hang") == 0) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  GetResult r = Get(ctx, srv.url("/hang"), 60s);
  canceller.join();
  ASSERT_TRUE(r.err);
  // The poll loop notices the cancellation within one wait slice and reports the context's own
  // error.
  EXPECT_EQ(*r.err, "Get \"" + srv.url("/hang") + "\": context canceled");
  EXPECT_EQ(r.status, 0);

  // The context's deadline wins over a longer time limit.
  Context short_ = parent.WithTimeout(200ms);
  // The context's 200 ms is shorter than the 60 s limit, so the context sets the time limit and
  // the plain deadline text is used.
  r = Get(short_, srv.url("/hang"), 60s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "Get \"" + srv.url("/hang") + "\": context deadline exceeded");

  // An already cancelled context sends nothing.
  int before = srv.TotalCount();
  // ctx is already cancelled, so Get returns at its first Done check without sending a request.
  r = Get(ctx, srv.url("/hang"), 60s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(srv.TotalCount(), before);
}

TEST(Get, FollowsRedirectsAndReturnsTheFinalAnswer) {
  FakeHttpServer srv;
  // The chain uses a relative Location and then an absolute one. Each new status line clears the
  // earlier headers, which is why Location is absent at the end.
  srv.Set("/old", {.status = 301, .headers = {{"Location", "/mid"}}, .body = "moved"});
  srv.Set("/mid", {.status = 302, .headers = {{"Location", srv.url("/new")}}});
  srv.Set("/new", {.headers = {{"X-Final", "yes"}}, .body = "final"});
  GetResult r = Get(Context::Background(), srv.url("/old"), kLimit);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
  EXPECT_EQ(headerValue(r.headers, "X-Final"), "yes");
  EXPECT_EQ(headerValue(r.headers, "Location"), "");
  EXPECT_EQ(srv.Count("/new"), 1);

  // A self-redirect: the first request plus ten followed redirects make eleven, and then the
  // redirect limit ends the fetch.
  srv.Set("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  r = Get(Context::Background(), srv.url("/loop"), kLimit);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "Get \"" + srv.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(srv.Count("/loop"), 11);

  // A redirect may not leave http/https.
  srv.Set("/to-file", {.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
  // Redirects may only go to http or https, so the transfer fails and no status is kept.
  r = Get(Context::Background(), srv.url("/to-file"), kLimit);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
}

TEST(Get, ReusesConnectionsOnAThread) {
  FakeHttpServer srv;
  srv.Set("/a", {.body = "a"});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Get(Context::Background(), srv.url("/a"), kLimit).err);
  EXPECT_EQ(srv.Count("/a"), 3);
  // One connection for three requests shows that the thread's multi handle keeps the connection
  // pooled between calls.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Get, EnvironmentProxyIsUsedButNeverForLoopback) {
  FakeHttpServer target, proxy;
  target.Set("/direct", {.body = "direct"});
  // A proxy sees the absolute URL as the request target.
  proxy.Set("http://upstream.invalid/via", {.body = "via proxy"});
  ScopedEnv p1("http_proxy", proxy.baseURL());
  ScopedEnv p2("no_proxy", "example.org");

  for (const std::string& url : {target.url("/direct"), "http://localhost:" + std::to_string(target.port()) + "/direct"}) {
    SCOPED_TRACE(url);
    GetResult r = Get(Context::Background(), url, kLimit);
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.body, "direct");
  }
  EXPECT_EQ(proxy.TotalCount(), 0);

  // The .invalid name never resolves, so success shows the request went through the proxy.
  GetResult r = Get(Context::Background(), "http://upstream.invalid/via", kLimit);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.body, "via proxy");
  EXPECT_EQ(proxy.Count("http://upstream.invalid/via"), 1);
}

TEST(Get, ConcurrentFetchesFromManyThreads) {
  FakeHttpServer srv;
  srv.Set("/n", {.body = "{\"n\": 1}"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads, each with its own thread-local handles, make ten fetches each. All 80 must
  // succeed and reach the server.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        json::Value v;
        GetResult r = GetJSON(Context::Background(), srv.url("/n"), kLimit, v);
        if (!r.err && v.get("n").number_text() == "1") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(srv.Count("/n"), 80);
}

}  // namespace
}  // namespace gatewarden::util
