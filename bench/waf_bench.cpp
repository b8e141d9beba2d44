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
#include <spawn.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get(int port, const std::string& target) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string out;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

pid_t spawnQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// program -T with stdout and stderr read through one pipe, to its end.
size_t runDump(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::string p = program, t = "-T";
  char* argv[] = {p.data(), t.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  size_t total = 0;
  if (rc == 0) {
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (tmp + "/bin:" + path).c_str(), 1);
  const int port = freePort();
  pid_t agent = spawnQuiet({agentBin, "-config", cfgPath, "-listen", "127.0.0.1:" + std::to_string(port)});
  if (agent <= 0) {
    std::fprintf(stderr, "cannot start %s\n", agentBin.c_str());
    return 1;
  }
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      ready = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const std::string target = "/gatewarden/api/v1/waf/status";
  const std::string first = ready ? get(port, target) : "";
  if (first.find("\"loaded\": true") == std::string::npos || first.find("\"configured\": true") == std::string::npos ||
      first.find("\"version\": \"") == std::string::npos) {
    std::fprintf(stderr, "the agent did not answer the WAF status as expected:\n%s\n", first.c_str());
    ::kill(agent, SIGTERM);
    ::waitpid(agent, nullptr, 0);
    return 1;
  }
  const std::string versionFile = rules + "/REQUEST-913-SCANNER-DETECTION.conf";

  std::vector<double> viaAgent, bare;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    sink += get(port, target).size();
    auto t1 = Clock::now();
    sink += runDump(nginx);
    sink += readUpTo(mainConf, 1 << 20);
    sink += readUpTo(versionFile, 512 << 10);
    auto t2 = Clock::now();
    viaAgent.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);
  std::system(("rm -rf " + tmp).c_str());

  const double a = median(viaAgent), b = median(bare);
  std::printf("waf status over HTTP (real CRS, fake nginx -T): median %.2f ms over %d rounds\n", a, rounds);
  std::printf("floor, bare nginx -T + main config + CRS release file: median %.2f ms  (%zu bytes)\n", b, sink);
  std::printf("ratio status/floor: %.2fx (target <= 1.30x)\n", a / b);
  return 0;
}
