// Who may switch the engine mode: the built agent refuses cross-site
// browser requests and, on loopback, Host names that are not its own (DNS
// rebinding). The agents run isolated (see tests/support/waf_edge.hpp).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"
#include "tests/support/waf_edge.hpp"

namespace {

using gatewarden::json::Value;
using namespace gatewarden::testsupport;

// Switches to On from no overlay with post(): a refused switch (403) says
// why and leaves no overlay and no call to nginx; an accepted one writes the
// overlay.
void expectSwitchTo(WafEdge& edge, int status, const std::string& desc, const std::function<HttpResponse()>& post) {
  if (edge.overlayExists()) ::unlink(edge.path(kWafOverlayRel).c_str());
  std::string before = edge.log();
  HttpResponse r = post();
  ASSERT_EQ(r.status, status) << desc << "\n" << r.raw;
  if (status == 403) {
    EXPECT_EQ(ParseDoc(r).get("error").as_string(), "cross-origin request refused");
    EXPECT_FALSE(edge.overlayExists()) << desc;
    EXPECT_EQ(edge.log(), before) << desc;
  } else {
    EXPECT_EQ(edge.overlay(), kWafOverlayOn) << desc;
  }
}

TEST(WafModeRoute, CrossSiteBrowserRequestsAreRefused) {
  REQUIRE_NAMESPACES();
  WafEdge edge(WafEdge::Writable());
  const std::string self = "http://127.0.0.1:" + std::to_string(edge.agent().port());
  struct Case {
    HeaderList headers;
    int status;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "Cross-Site"}, {"Origin", self}}, 403},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(edge.agent().port()) + ".attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "HTTP://127.0.0.1:" + std::to_string(edge.agent().port())}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    std::string desc = c.headers.empty() ? "(no headers)" : c.headers[0].first + ": " + c.headers[0].second;
    expectSwitchTo(edge, c.status, desc, [&] { return edge.agent().Post(kWafModePath + "?mode=on", "", c.headers); });
  }
}

// A POST with exactly these header lines (no Host unless given), parsed
// just enough for the status and the JSON body.
HttpResponse postWithHeaders(int port, const std::string& target, const HeaderList& headers,
                             const std::string& version = "HTTP/1.1") {
  std::string req = "POST " + target + " " + version + "\r\nConnection: close\r\nContent-Length: 0\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // No half-close after sending: the agent takes a closed input as a client
  // that went away and cancels the request.
  std::string raw;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  HttpResponse r;
  r.raw = raw;
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

// DNS rebinding: a page of evil.example whose name now resolves to 127.0.0.1
// is same-origin with itself, so Origin matches Host. A loopback agent
// accepts writes only for a Host naming the loopback interface or listed in
// server.allowedHosts.
TEST(WafModeRoute, LoopbackAgentRefusesForeignHostNames) {
  REQUIRE_NAMESPACES();
  struct Case {
    std::string host;    // "" for no Host line (HTTP/1.0)
    std::string origin;  // "" for none
    int status;
  };
  struct Setup {
    std::string serverYaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Case> cases;
  };
  const Setup setups[] = {
      {"",
       {},
       {
           {"evil.example:P", "http://evil.example:P", 403},
           {"evil.example:P", "", 403},
           {"evil.example", "", 403},
           {"127.0.0.1.evil.example:P", "http://127.0.0.1.evil.example:P", 403},
           {"localhost.evil.example:P", "", 403},
           {"10.1.2.3:P", "http://10.1.2.3:P", 403},
           {"127.1:P", "", 403},
           {"[::2]:P", "", 403},
           {"", "", 403},  // HTTP/1.0 without Host
           {"localhost:P", "http://localhost:P", 200},
           {"LocalHost", "", 200},
           {"127.0.0.1:P", "http://127.0.0.1:P", 200},
           {"127.9.8.7:P", "", 200},
           {"[::1]:P", "http://[::1]:P", 200},
           {"[::1]", "", 200},
       }},
      // Reached through a reverse proxy under listed names (any letter case,
      // any port).
      {"  allowedHosts: gw.example.com, Edge.Example.ORG  # proxy names\n",
       {},
       {
           {"gw.example.com", "https://gw.example.com", 200},
           {"GW.example.com:8443", "", 200},
           {"edge.example.org:P", "http://edge.example.org:P", 200},
           {"example.com", "", 403},
           {"evil.example:P", "http://evil.example:P", 403},
           {"localhost:P", "", 200},
       }},
      // The environment replaces the file's list.
      {"  allowedHosts: gw.example.com\n",
       {{"GATEWARDEN_AGENT_ALLOWED_HOSTS", "env.example, other.example"}},
       {
           {"env.example:P", "", 200},
           {"other.example", "", 200},
           {"gw.example.com", "", 403},
       }},
  };
  for (const auto& setup : setups) {
    WafEdge::Options o = WafEdge::Writable();
    o.serverYaml = setup.serverYaml;
    o.env = setup.env;
    WafEdge edge(o);
    const std::string P = std::to_string(edge.agent().port());
    for (const auto& c : setup.cases) {
      HeaderList h;
      std::string host = c.host, origin = c.origin;
      for (auto* s : {&host, &origin}) {
        if (auto at = s->find(":P"); at != std::string::npos) s->replace(at, 2, ":" + P);
      }
      if (!host.empty()) h.emplace_back("Host", host);
      if (!origin.empty()) h.emplace_back("Origin", origin);
      expectSwitchTo(edge, c.status, "Host: " + host + " Origin: " + origin, [&] {
        return postWithHeaders(edge.agent().port(), kWafModePath + "?mode=on", h,
                               host.empty() ? "HTTP/1.0" : "HTTP/1.1");
      });
    }
  }
}

// The Host check guards loopback agents only: an agent listening on every
// interface is reached under whatever names the network gives it.
TEST(WafModeRoute, HostCheckAppliesToLoopbackListenersOnly) {
  REQUIRE_NAMESPACES();
  WafEdge::Options o = WafEdge::Writable();
  const int port = FreePort();
  o.listen = "0.0.0.0:" + std::to_string(port);
  WafEdge edge(o);
  for (int i = 0; i < 500 && HttpRequest(port, "GET", "/gatewarden/agent/healthz").status != 200; ++i) usleep(10000);
  const std::string host = "gw.lan.example:" + std::to_string(port);
  auto r = postWithHeaders(port, kWafModePath + "?mode=on", {{"Host", host}, {"Origin", "http://" + host}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(edge.overlay(), kWafOverlayOn);
}

}  // namespace
