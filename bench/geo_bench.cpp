// One GeoIP lookup through the agent's HTTP route against its floor: the
// same ten mmdblookup queries run bare, one after another. Rounds of the two
// alternate so that machine noise hits both alike; the medians and their
// ratio are printed.
//
// usage: geo_bench <agent binary> <database dir> [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// One GET with "Connection: close"; returns the whole answer.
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

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The ten queries of one lookup with all three databases, run bare.
void tenBareRuns(const std::string& dir, const std::string& ip) {
  const std::string city = dir + "/GeoLite2-City-Test.mmdb";
  const std::string country = dir + "/GeoLite2-Country-Test.mmdb";
  const std::string asn = dir + "/GeoLite2-ASN-Test.mmdb";
  const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
      {city, {"country", "iso_code"}},
      {city, {"country", "names", "en"}},
      {city, {"city", "names", "en"}},
      {city, {"subdivisions", "0", "names", "en"}},
      {city, {"location", "latitude"}},
      {city, {"location", "longitude"}},
      {country, {"country", "iso_code"}},
      {country, {"country", "names", "en"}},
      {asn, {"autonomous_system_number"}},
      {asn, {"autonomous_system_organization"}},
  };
  for (const auto& [file, path] : queries) {
    std::vector<std::string> argv = {"mmdblookup", "--file", file, "--ip", ip};
    argv.insert(argv.end(), path.begin(), path.end());
    pid_t pid = spawn(argv, true);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <agent binary> <database dir> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string agentBin = argv[1];
  const std::string dir = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::string ip = "81.2.69.142";

  char tmpl[] = "/tmp/gw-geo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  const std::string cfgPath = tmp + "/agent.yaml";
  {
    std::ofstream cfg(cfgPath);
    cfg << "geoip:\n  dbDir: " << dir << "\n  countryDb: " << dir << "/GeoLite2-Country-Test.mmdb\n  cityDb: " << dir
        << "/GeoLite2-City-Test.mmdb\n  asnDb: " << dir << "/GeoLite2-ASN-Test.mmdb\n";
  }
  const int port = freePort();
  pid_t agent = spawn({agentBin, "-config", cfgPath, "-listen", "127.0.0.1:" + std::to_string(port)}, true);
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
  const std::string target = "/gatewarden/api/v1/geo/lookup?ip=" + ip;
  const std::string first = ready ? get(port, target) : "";
  if (first.find("\"city\": \"London\"") == std::string::npos) {
    std::fprintf(stderr, "the agent did not answer the lookup as expected:\n%s\n", first.c_str());
    ::kill(agent, SIGTERM);
    ::waitpid(agent, nullptr, 0);
    return 1;
  }

  std::vector<double> viaAgent, bare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    get(port, target);
    auto t1 = Clock::now();
    tenBareRuns(dir, ip);
    auto t2 = Clock::now();
    viaAgent.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);
  std::remove(cfgPath.c_str());
  ::rmdir(tmp.c_str());

  const double a = median(viaAgent), b = median(bare);
  std::printf("geo lookup over HTTP (10 mmdblookup runs): median %.2f ms over %d rounds\n", a, rounds);
  std::printf("floor, the same 10 mmdblookup runs bare:    median %.2f ms\n", b);
  std::printf("ratio lookup/floor: %.2fx (target <= 1.20x)\n", a / b);
  return 0;
}
