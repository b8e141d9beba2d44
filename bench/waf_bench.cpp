// One WAF status request through the agent's HTTP route, with the packaged
// OWASP CRS files, against its floor: the bare "nginx -T" run of the same
// fake nginx (its output read through a pipe) plus reading the files the
// status cannot do without (the ModSecurity main configuration and the rule
// file that carries the CRS release). Rounds of the two alternate so machine
// noise hits both alike; the medians and their ratio are printed.
//
// usage: waf_bench <agent binary> <CRS rules dir> [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


#include "bench/support/median.hpp"
#include "bench/support/spawn.hpp"
#include "tests/support/agent.hpp"

namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;

// program -T with stdout and stderr read through one pipe, to its end.
size_t runDump(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  const pid_t pid =
      gatewarden::benchsupport::Spawn({program, "-T"}, {.searchPath = false, .nullStdin = true, .outputFd = fds[1]});
  ::close(fds[1]);
  size_t total = 0;
  if (pid > 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return total;
}

size_t readUpTo(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string buf(std::min<size_t>(limit, 1 << 20), '\0');
  size_t total = 0;
  ssize_t n;
  while (total < limit && (n = ::read(fd, buf.data(), std::min(buf.size(), limit - total))) > 0)
    total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <agent binary> <CRS rules dir> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string agentBin = argv[1];
  const std::string rules = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 40;

  char tmpl[] = "/tmp/gw-waf-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  ::mkdir((tmp + "/bin").c_str(), 0755);
  // A configuration dump of a few KiB, like a small edge's.
  std::string dump = "# configuration file /etc/nginx/nginx.conf:\n"
                     "load_module modules/ngx_http_modsecurity_module.so;\n";
  for (int i = 0; i < 60; ++i)
    dump += "server { listen 80" + std::to_string(i) + "; modsecurity on; location / { proxy_pass http://b; } }\n";
  writeFile(tmp + "/dump.txt", dump);
  const std::string nginx = tmp + "/bin/nginx";
  writeFile(nginx, "#!/bin/sh\nexec /bin/cat " + tmp + "/dump.txt\n", 0755);
  const std::string mainConf = tmp + "/modsecurity.conf";
  writeFile(mainConf, "SecRuleEngine On\nSecRequestBodyAccess On\nSecAuditLogFormat JSON\n");
  writeFile(tmp + "/ngx_http_modsecurity_module.so", "");
  const std::string cfgPath = tmp + "/agent.yaml";
  writeFile(cfgPath, "waf:\n  configPath: " + mainConf + "\n  modulePath: " + tmp +
                         "/ngx_http_modsecurity_module.so\n  crsRulesPath: " + rules +
                         "\n  crsSetupPath: /etc/modsecurity/crs/crs-setup.conf"
                         "\n  crsRulesInclude: /usr/share/modsecurity-crs/owasp-crs.load\n");

  gatewarden::testsupport::Agent agent({.configYaml = gatewarden::testsupport::ReadFile(cfgPath),
                                         .pathPrefix = tmp + "/bin",
                                         .program = agentBin});
  const std::string target = "/gatewarden/api/v1/waf/status";
  const std::string first = agent.Get(target).body;
  if (first.find("\"loaded\": true") == std::string::npos || first.find("\"configured\": true") == std::string::npos ||
      first.find("\"version\": \"") == std::string::npos) {
    std::fprintf(stderr, "the agent did not answer the WAF status as expected:\n%s\n", first.c_str());
    return 1;
  }
  const std::string versionFile = rules + "/REQUEST-913-SCANNER-DETECTION.conf";

  std::vector<double> viaAgent, bare;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sink += agent.Get(target).raw.size();
    auto t1 = Clock::now();
    sink += runDump(nginx);
    sink += readUpTo(mainConf, 1 << 20);
    sink += readUpTo(versionFile, 512 << 10);
    auto t2 = Clock::now();
    viaAgent.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::system(("rm -rf " + tmp).c_str());

  const double a = Median(viaAgent), b = Median(bare);
  std::printf("waf status over HTTP (real CRS, fake nginx -T): median %.2f ms over %d rounds\n", a, rounds);
  std::printf("floor, bare nginx -T + main config + CRS release file: median %.2f ms  (%zu bytes)\n", b, sink);
  std::printf("ratio status/floor: %.2fx (target <= 1.30x)\n", a / b);
  return 0;
}
