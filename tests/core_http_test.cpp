// Routing and request policy of the running agent over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

// Compared whole, charset included, so any change in spacing or case of the Content-Type fails the
// checks that use it.
const std::string kJSON = "application/json; charset=utf-8";

TEST(Http, LivenessAndRuntimeDocuments) {
  Agent a;
  HttpResponse h = a.Get("/gatewarden/agent/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type"), kJSON);
  EXPECT_EQ(h.header("X-Content-Type-Options"), "nosniff");
  // The schema key must be followed directly by the startedAt key; the startedAt value itself
  // changes per run, so only its opening quote is matched.
  EXPECT_NE(h.body.find("\"schema\": \"quorix.gatewarden.agent.healthz.v1\",\n  \"startedAt\": \""),
            std::string::npos)
      << h.body;
  EXPECT_NE(h.body.find("\"status\": \"ok\""), std::string::npos);
  EXPECT_NE(h.body.find("\"version\": \"0.9.6\"\n}\n"), std::string::npos);

  HttpResponse r = a.Get("/gatewarden/api/v1/runtime");
  EXPECT_EQ(r.status, 200);
  // An exact match: keys come in sorted order with two-space indentation and a trailing newline,
  // and the pid is spliced in from the harness so the document must name the process that was
  // started.
  EXPECT_EQ(r.body, "{\n  \"containerNative\": true,\n  \"runtime\": {\n    \"foreground\": true,\n    \"mode\": "
                    "\"container\",\n    \"pid\": " +
                        std::to_string(a.pid()) +
                        ",\n    \"serviceManager\": \"none\"\n  },\n  \"schema\": \"quorix.gatewarden.runtime.v1\"\n}\n");
}

TEST(Http, MethodsNotFoundAndRedirects) {
  Agent a;
  struct Case {
    std::string method, target;
    int status;
    // HEAD answers have no body, so an empty expectation means the body is not checked.
    std::string body;       // exact, when not empty
    std::string location;   // for redirects
  };
  const std::string notFound = "{\n  \"basePath\": \"/gatewarden\",\n  \"error\": \"not found\"\n}\n";
  const std::string readOnly = "{\n  \"error\": \"read-only API\"\n}\n";
  // Any non-GET method gets 405 even on an unknown path such as /nowhere, while a GET on an
  // unknown path gets 404; a trailing slash on overview is a 404, but the bare UI path is
  // redirected to add one.
  const Case cases[] = {
      {"POST", "/gatewarden/api/v1/overview", 405, readOnly, ""},
      {"HEAD", "/gatewarden/agent/healthz", 405, "", ""},
      {"OPTIONS", "/gatewarden/agent/healthz", 405, readOnly, ""},
      {"DELETE", "/nowhere", 405, readOnly, ""},
      {"PUT", "/gatewarden/api/v1/waf/mode", 405, readOnly, ""},
      {"POST", "/gatewarden/api/v1/waf/mode", 405, readOnly, ""},
      {"GET", "/gatewarden/api/v1/overview/", 404, notFound, ""},
      {"GET", "/gatewarden/api/v1/nothing-here", 404, notFound, ""},
      {"GET", "/gatewarden/metrics", 404, notFound, ""},
      {"GET", "/", 404, notFound, ""},
      {"GET", "/gatewarden//agent/./healthz?x=1", 301, "", "/gatewarden/agent/healthz?x=1"},
      {"GET", "/gatewarden/api/../agent/healthz", 301, "", "/gatewarden/agent/healthz"},
      {"GET", "/gatewarden/ui", 301, "", "/gatewarden/ui/"},
  };
  for (const auto& c : cases) {
    HttpResponse r = a.Request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // Both kinds of error answer must carry the nosniff header and the JSON type.
    if (c.status == 405 || c.status == 404) {
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
      EXPECT_EQ(r.header("Content-Type"), kJSON) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location);
      // The missing nosniff header is what shows the redirect was produced before any route
      // handler ran.
      EXPECT_FALSE(r.has("X-Content-Type-Options")) << "router redirects come before the routes";
    }
  }
}

// The clean-path redirect names the cleaned path re-encoded: decoded CR/LF
// cannot split the answer, markup cannot reach the body, and a redirect too
// long for a header is refused with 414 instead of built.
TEST(Http, RedirectsAreReEncodedEscapedAndBounded) {
  Agent a;
  // Every header line of the raw answer, names lower-cased.
  auto headerNames = [](const HttpResponse& r) {
    std::vector<std::string> names;
    std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n"));
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(name);
    }
    return names;
  };

  HttpResponse split = a.Get("/gatewarden//%0d%0aSet-Cookie:%20evil=1");
  EXPECT_EQ(split.status, 301) << split.raw;
  // The decoded CR and LF come back as uppercase %0D%0A; the loop below then confirms no separate
  // set-cookie header line was created.
  EXPECT_EQ(split.header("Location"), "/gatewarden/%0D%0ASet-Cookie:%20evil=1");
  for (const auto& n : headerNames(split)) EXPECT_NE(n, "set-cookie") << split.raw;

  HttpResponse markup = a.Get("/gatewarden/./%22%3E%3Cscript%3Ealert(1)%3C/script%3E?q=%3Cb%3E&x=%22");
  EXPECT_EQ(markup.status, 301) << markup.raw;
  EXPECT_EQ(markup.header("Location"), "/gatewarden/%22%3E%3Cscript%3Ealert(1)%3C/script%3E?q=%3Cb%3E&x=%22");
  // Searching from position 1 skips the opening "<a", so the first '<' found must belong to
  // "</a>"; any decoded script tag would come earlier.
  EXPECT_EQ(markup.body.find('<', 1), markup.body.find("</a>")) << "only the link's own markup: " << markup.body;
  // The second double quote in the body must also be the last one, so the body holds exactly the
  // two quotes around the href.
  EXPECT_EQ(markup.body.find('"', markup.body.find('"') + 1), markup.body.rfind('"')) << markup.body;
  // The & between query parameters is escaped as &amp; inside the href attribute.
  EXPECT_EQ(markup.body,
            "<a href=\"/gatewarden/%22%3E%3Cscript%3Ealert(1)%3C/script%3E?q=%3Cb%3E&amp;x=%22\">Moved "
            "Permanently</a>.\n");

  // Non-ASCII and blanks in the decoded path come back percent-encoded.
  HttpResponse utf8 = a.Get("/gatewarden//caf%C3%A9%20x/");
  EXPECT_EQ(utf8.status, 301);
  EXPECT_EQ(utf8.header("Location"), "/gatewarden/caf%C3%A9%20x/");

  // The UI path without its slash keeps the query.
  EXPECT_EQ(a.Get("/gatewarden/ui?tab=waf").header("Location"), "/gatewarden/ui/?tab=waf");

  // A legal short request whose redirect would be huge: 414, the agent goes on.
  const std::string longQuery(70000, 'a');
  // Each of the three targets is refused for a different oversize part: a long query on the
  // clean-path redirect, a long query on the UI redirect, and a 9000-byte path.
  for (const std::string& t : {"/gatewarden//?" + longQuery, "/gatewarden/ui?" + longQuery,
                               "/gatewarden//" + std::string(9000, 'b')}) {
    HttpResponse r = a.Get(t);
    EXPECT_EQ(r.status, 414) << r.raw.substr(0, 200);
    EXPECT_FALSE(r.has("Location"));
    EXPECT_EQ(r.body, "414 URI Too Long\n");
  }
  // Below the bound the query is kept whole.
  const std::string query(7000, 'q');
  // With a Location of about 7015 bytes accepted here and one of about 9012 refused above, the
  // bound lies between those two lengths.
  HttpResponse kept = a.Get("/gatewarden//x?" + query);
  EXPECT_EQ(kept.status, 301);
  EXPECT_EQ(kept.header("Location"), "/gatewarden/x?" + query);
  // A healthz request after the 414 answers proves the agent kept serving.
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

TEST(Http, WritableModeRouteRefusesOtherMethodsAndBasePathMoves) {
  // The trailing slash in basePath is dropped, as the 404 body reports "/edge". With readOnly
  // false, PUT gets "method not allowed" rather than "read-only API".
  Agent a({.configYaml = "server:\n  basePath: /edge/\n  readOnly: false\n"});
  HttpResponse put = a.Request("PUT", "/edge/api/v1/waf/mode");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "{\n  \"error\": \"method not allowed\"\n}\n");
  EXPECT_EQ(a.Get("/edge/agent/healthz").status, 200);
  HttpResponse nf = a.Get("/gatewarden/agent/healthz");
  EXPECT_EQ(nf.status, 404);
  EXPECT_NE(nf.body.find("\"basePath\": \"/edge\""), std::string::npos);
  // The UI stays at its own default path.
  EXPECT_EQ(a.Get("/gatewarden/ui").status, 301);
}

TEST(Http, MalformedRequestsGet4xxAndServingGoesOn) {
  Agent a;
  struct Case {
    std::string bytes;
    std::string statusLine;
  };
  // The X-Big header is 2 << 20 = 2,097,152 bytes and gets 431. The last request's length of 11 is
  // passed explicitly because its bytes include a NUL, which would otherwise end the literal.
  const Case cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // no Host
      {"GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string raw = RawExchange(a.port(), c.bytes);
    // Only the status-line prefix is compared, so reason phrase and body may vary.
    EXPECT_EQ(raw.substr(0, c.statusLine.size()), c.statusLine) << raw.substr(0, 80);
  }
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

// The caller owns the returned descriptor. MSG_NOSIGNAL keeps a peer that has already closed from
// raising SIGPIPE in the test process.
int openIdle(int port, const std::string& partial) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (!partial.empty()) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(Http, IdleAndSlowClientsDoNotBlockOthers) {
  Agent a;
  std::vector<int> fds;
  // Odd-numbered connections stop mid "Host" header and even ones send nothing, giving 32 stalled
  // heads and 32 silent sockets held open during the five checks.
  for (int i = 0; i < 64; ++i) fds.push_back(openIdle(a.port(), i % 2 ? "GET /gatewarden/agent/healthz HTTP/1.1\r\nHo" : ""));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
  for (int fd : fds) ::close(fd);
}

// Reads until the peer closes; false if it is still open after limit_ms.
bool closedWithin(int fd, int limit_ms) {
  // Time is counted in 100 ms poll steps, not measured, so 15000 allows at most 150 polls; data
  // that arrives is read and the wait goes on, while EOF or a receive error counts as closed.
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  for (int waited = 0; waited < limit_ms; waited += 100) {
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

TEST(Http, AStalledRequestHeaderIsCutOffButAnIdleKeepAliveIsNot) {
  Agent a;
  // The stalled connection lacks the blank line that ends the head; the keep-alive one sends a
  // complete request.
  int stalled = openIdle(a.port(), "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  int keepAlive = openIdle(a.port(), "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(stalled, 0);
  ASSERT_GE(keepAlive, 0);
  // The first answer arrives on the keep-alive connection.
  char buf[4096];
  // Reading the first answer confirms the complete request was served before the wait for the
  // stalled one begins.
  ASSERT_GT(::recv(keepAlive, buf, sizeof buf, 0), 0);
  // The header limit is 5 s: the stalled request is closed well within 15 s.
  EXPECT_TRUE(closedWithin(stalled, 15000));
  // The idle keep-alive connection is still usable afterwards.
  std::string next = "GET /gatewarden/api/v1/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Connection: close on this request makes the agent end the connection after answering, which is
  // what ends the read loop below.
  ASSERT_EQ(::send(keepAlive, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  std::string answer;
  ssize_t n;
  while ((n = ::recv(keepAlive, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("quorix.gatewarden.runtime.v1"), std::string::npos);
  ::close(stalled);
  ::close(keepAlive);
}

TEST(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  Agent a;
  std::string two =
      "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /gatewarden/api/v1/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Both requests go out in one write, so the agent must parse the second from bytes left after
  // the first; its Connection: close ends the exchange.
  std::string raw = RawExchange(a.port(), two);
  EXPECT_NE(raw.find("quorix.gatewarden.agent.healthz.v1"), std::string::npos);
  EXPECT_NE(raw.find("quorix.gatewarden.runtime.v1"), std::string::npos);
}

TEST(Http, EmptyListenAddressMeansAllInterfacesPort80) {
  // Binding port 80 needs root; the check line shows the configured value.
  RunOutput r = RunAgent({"-check-config", "-config", "/nonexistent/agent.yaml"}, {{"GATEWARDEN_AGENT_LISTEN", ""}});
  // The config path does not exist, so the defaults apply, and an empty environment variable
  // leaves the default listen address in place.
  EXPECT_NE(r.out.find("listen=127.0.0.1:9443"), std::string::npos) << "an empty variable changes nothing";
  if (::geteuid() != 0) GTEST_SKIP() << "binding port 80 needs root";
  // Port 80 may be taken by a local web server; then the fatal line names it.
  Agent a({.configYaml = "server:\n  listen: \"\"\n", .autoListen = false, .waitReady = false});
  a.WaitForLog("listening on");
  // The pause gives a failed bind time to end the process before Running() decides which branch is
  // checked.
  usleep(300000);
  if (a.Running()) {
    HttpResponse r80 = HttpRequest(80, "GET", "/gatewarden/agent/healthz");
    EXPECT_EQ(r80.status, 200);
  } else {
    EXPECT_NE(a.Stderr().find("http server: listen tcp :80"), std::string::npos) << a.Stderr();
  }
}

}  // namespace
}  // namespace gatewarden::testsupport
