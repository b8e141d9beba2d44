// The WAF status of the built agent over real HTTP, with a fake nginx that
// counts its runs: by default every status runs "nginx -T"; with
// waf.configDumpMaxAge the dump is reused while the configuration files it
// names are unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/agent.hpp"
#include "tests/support/json_doc.hpp"

namespace {

using namespace gatewarden::testsupport;

// A fake nginx whose dump names conf/nginx.conf (which loads the
// ModSecurity module) and which counts its runs in count/runs.
class CountingNginx {
 public:
  CountingNginx() {
    conf_.Write("nginx.conf", "load_module modules/ngx_http_modsecurity_module.so;\n");
    bin_.Write("nginx",
               "#!/bin/sh\necho run >> " + count_.path() + "/runs\n"
               "echo '# configuration file " + conf_.path() + "/nginx.conf:'\ncat " + conf_.path() + "/nginx.conf\n",
               0755);
    // A dump is kept only once the files it names are a second old.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  const std::string& bin() const { return bin_.path(); }
  int runs() const {
    std::ifstream in(count_.path() + "/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  TempDir conf_, bin_, count_;
};

bool moduleLoaded(const Agent& a) {
  return GetDoc(a, "/gatewarden/api/v1/waf/status").get("module").get("loaded").as_bool();
}

TEST(WafConfigDump, RunsNginxForEveryStatusUnlessReuseIsSet) {
  struct Case {
    const char* name;
    std::string yaml;
    int runsAfterTwo;
  };
  const Case cases[] = {
      {"default", "", 2},
      {"reuse for a minute", "waf:\n  configDumpMaxAge: 60s\n", 1},
      {"reuse off", "waf:\n  configDumpMaxAge: 0s\n", 2},
  };
  for (const auto& c : cases) {
    CountingNginx nginx;
    Agent a({.configYaml = c.yaml, .pathPrefix = nginx.bin()});
    EXPECT_TRUE(moduleLoaded(a)) << c.name;
    EXPECT_TRUE(moduleLoaded(a)) << c.name;
    EXPECT_EQ(nginx.runs(), c.runsAfterTwo) << c.name;
  }
}

}  // namespace
