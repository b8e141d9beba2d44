// The README against what the built agent and the scripts do: the statuses
// /metrics writes, what a newcomer's first run shows, and how setup keeps
// services off.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/agent.hpp"

namespace {

using namespace gatewarden::testsupport;

const std::string kReadme = ReadFile(std::string(GW_SOURCE_DIR) + "/README.md");

// The README's text from the line holding marker to the next blank line.
std::string paragraphAt(const std::string& marker) {
  const auto at = kReadme.find(marker);
  if (at == std::string::npos) return "";
  const auto start = kReadme.rfind("\n\n", at);
  const auto end = kReadme.find("\n\n", at);
  return kReadme.substr(start == std::string::npos ? 0 : start, end == std::string::npos ? std::string::npos : end - start);
}

// The README's section under heading (up to the next "## ").
std::string section(const std::string& heading) {
  const auto at = kReadme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  return kReadme.substr(at, kReadme.find("\n## ", at + 1) - at);
}

// Every status line of gatewarden_overview_health_status the agent writes is
// explained, the ones no overview status produces among them.
TEST(Readme, ExplainsEveryOverviewHealthStatusLine) {
  Agent agent(AgentOptions{});
  HttpResponse r = agent.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  std::set<std::string> statuses;
  std::istringstream in(r.body);
  const std::string prefix = "gatewarden_overview_health_status{status=\"";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) statuses.insert(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
  ASSERT_EQ(statuses.size(), 5u) << r.body;
  const std::string doc = paragraphAt("`gatewarden_overview_health_status{status}`");
  ASSERT_FALSE(doc.empty()) << "the README does not describe gatewarden_overview_health_status";
  for (const auto& s : statuses) EXPECT_NE(doc.find("`" + s + "`"), std::string::npos) << s;
  EXPECT_NE(doc.find("always 0"), std::string::npos) << doc;
}

TEST(Readme, QuickStartSaysWhatAFirstRunShowsAndThatNothingRunsAsAService) {
  const std::string quick = section("## Quick start (fresh Debian 12)");
  ASSERT_FALSE(quick.empty());
  for (const char* needle : {"\"critical\"", "nginx_api_down", "-config agent.debian.yaml", "scripts/demo.sh",
                             "policy-rc.d", "Nothing is installed as a service", "build/ui"})
    EXPECT_NE(quick.find(needle), std::string::npos) << needle;
}

// The Host rule as the README states it is what a loopback agent does with
// a request that has no Host: HTTP/1.1 is answered 400, HTTP/1.0 may read but
// not switch the engine mode, and the README says why.
TEST(Readme, HostRuleSaysWhatARequestWithoutHostGets) {
  // The paragraph with its line breaks and indentation as single blanks.
  std::string rule;
  for (char c : paragraphAt("- Host rule (DNS rebinding)")) {
    if (c == '\n' || c == ' ') {
      if (!rule.empty() && rule.back() != ' ') rule += ' ';
    } else {
      rule += c;
    }
  }
  ASSERT_FALSE(rule.empty());
  for (const char* needle : {"HTTP/1.1 requires one, so such a request is answered 400",
                             "HTTP/1.0 request without `Host` may read every route",
                             "the write route refuses it with the same 403", "No browser"}) {
    EXPECT_NE(rule.find(needle), std::string::npos) << needle << "\n" << rule;
  }
  Agent agent(AgentOptions{.configYaml = "server:\n  readOnly: false\n"});
  auto status = [&](const std::string& request) {
    const std::string raw = RawExchange(agent.port(), request);
    return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
  };
  EXPECT_EQ(status("GET /gatewarden/api/v1/runtime HTTP/1.1\r\nConnection: close\r\n\r\n"), 400);
  EXPECT_EQ(status("GET /gatewarden/api/v1/runtime HTTP/1.0\r\n\r\n"), 200);
  EXPECT_EQ(status("GET /metrics HTTP/1.0\r\n\r\n"), 200);
  EXPECT_EQ(status("POST /gatewarden/api/v1/waf/mode HTTP/1.0\r\nContent-Type: application/json\r\n"
                   "Content-Length: 13\r\n\r\n{\"mode\":\"On\"}"),
            403);
  EXPECT_EQ(status("GET /gatewarden/api/v1/runtime HTTP/1.0\r\nHost: evil.example\r\n\r\n"), 403);
}

}  // namespace
