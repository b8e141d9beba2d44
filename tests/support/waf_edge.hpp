#pragma once
// One agent with its own WAF files and a fake nginx (tests/fixtures/waf/
// fake-nginx.sh, driven through files in state/), for the WAF routes. The
// engine switch writes to a fixed directory and runs the fixed program
// /usr/sbin/nginx, so an isolated agent runs in a private mount namespace
// with the fake nginx bound over /usr/sbin/nginx and a temporary directory
// bound over /var/lib: nothing on the real system is touched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

inline const std::string kWafModePath = "/gatewarden/api/v1/waf/mode";
// The overlay below the edge's root, as the isolated agent writes it.
inline const std::string kWafOverlayRel = "varlib/gatewarden/generated/waf/10-quorix-waf-engine.before.conf";
inline const std::string kWafOverlayOn =
    "# Quorix GateWarden generated WAF engine mode overlay.\n"
    "# Managed by GateWarden Agent API after nginx -t validation.\n"
    "\n"
    "SecRuleEngine On\n";

class WafEdge {
 public:
  struct Options {
    bool readOnly = true;
    bool isolated = true;  // run inside the private mount namespace
    std::string mainConfig = "SecRuleEngine On\nSecAuditLogFormat JSON\n";
    std::string crsYaml;  // CRS keys of the waf section; default: no CRS installed
    std::string dump = "load_module modules/ngx_http_modsecurity_module.so;\n";
    std::string serverYaml;  // more keys of the server section, each line indented
    std::vector<std::pair<std::string, std::string>> env;
    std::string listen;  // "-listen" value; empty: 127.0.0.1 and a free port
    std::string auditLogPath;  // the WAF's audit log; empty: waf/audit.log below the root
    std::string moreYaml;      // more top-level sections of the configuration
  };

  explicit WafEdge(Options o);
  // The options of an agent that may switch the mode (server.readOnly off).
  static Options Writable() {
    Options o;
    o.readOnly = false;
    return o;
  }

  static bool NamespacesWork();

  Agent& agent() { return *agent_; }
  std::string path(const std::string& rel) const { return root_.path() + "/" + rel; }
  void set(const std::string& stateFile, const std::string& v) const { root_.Write("state/" + stateFile, v); }
  std::string log() const { return ReadFile(path("state/log")); }
  std::string overlay() const { return ReadFile(path(kWafOverlayRel)); }
  bool overlayExists() const;
  void writeOverlay(const std::string& content) const { root_.Write(kWafOverlayRel, content); }
  const std::string& nginxScript() const { return nginx_; }

 private:
  TempDir root_;
  std::string nginx_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace gatewarden::testsupport

#define REQUIRE_NAMESPACES()                                                                        \
  if (!::gatewarden::testsupport::WafEdge::NamespacesWork())                                        \
  GTEST_SKIP() << "private mount namespaces (unshare --mount as root) are not available here"
