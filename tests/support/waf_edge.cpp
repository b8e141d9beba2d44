#include "tests/support/waf_edge.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace gatewarden::testsupport {

namespace {
const std::string kFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/waf";
}  // namespace

WafEdge::WafEdge(Options o) {
  // The fake nginx reads its behaviour from files under state/, which FAKE_NGINX_STATE below
  // points it to.
  root_.Write("state/dump", o.dump);
  ::mkdir((root_.path() + "/varlib").c_str(), 0755);
  nginx_ = root_.Write("bin/nginx", ReadFile(kFixtures + "/fake-nginx.sh"), 0755);
  if (!o.mainConfig.empty()) root_.Write("waf/modsecurity.conf", o.mainConfig);
  // An empty file stands at the modulePath the configuration names.
  root_.Write("waf/ngx_http_modsecurity_module.so", "");
  // With no crsYaml, crsRulesPath names root/no-crs/rules, which this code never creates.
  std::string yaml = "server:\n  readOnly: " + std::string(o.readOnly ? "true" : "false") + "\n" + o.serverYaml +
                     "waf:\n  configPath: " + root_.path() + "/waf/modsecurity.conf\n  modulePath: " + root_.path() +
                     "/waf/ngx_http_modsecurity_module.so\n  auditLogPath: " +
                     (o.auditLogPath.empty() ? root_.path() + "/waf/audit.log" : o.auditLogPath) + "\n" +
                     (o.crsYaml.empty() ? "  crsRulesPath: " + root_.path() + "/no-crs/rules\n" : o.crsYaml) +
                     o.moreYaml;
  AgentOptions ao;
  ao.configYaml = yaml;
  ao.env = {{"FAKE_NGINX_STATE", root_.path() + "/state"}};
  for (const auto& kv : o.env) ao.env.push_back(kv);
  // An explicit listen address switches off the harness's choice of a free port and is passed as
  // -listen.
  if (!o.listen.empty()) {
    ao.autoListen = false;
    ao.args = {"-listen", o.listen};
  }
  ao.pathPrefix = root_.path() + "/bin";
  // The root is passed as $0 of the inner sh -c, both binds must succeed, and then the agent
  // binary is executed with the original arguments.
  if (o.isolated) {
    ao.program = root_.Write("wrapper.sh",
                             "#!/bin/sh\n"
                             "exec unshare --mount --propagation private /bin/sh -c '"
                             "mount --bind \"$0/bin/nginx\" /usr/sbin/nginx && "
                             "mount --bind \"$0/varlib\" /var/lib && "
                             "exec \"$GW_AGENT_BIN\" \"$@\"' \"" +
                                 root_.path() + "\" \"$@\"\n",
                             0755);
  }
  agent_ = std::make_unique<Agent>(ao);
}

bool WafEdge::NamespacesWork() {
  return std::system("unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
}

bool WafEdge::overlayExists() const { return PathExists(path(kWafOverlayRel)); }

}  // namespace gatewarden::testsupport
