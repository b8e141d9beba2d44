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

#include "bench/support/median.hpp"
#include "bench/support/mmdblookup_runs.hpp"
#include "tests/support/agent.hpp"

namespace {

using gatewarden::benchsupport::BareLookupRuns;
using gatewarden::benchsupport::Median;
using Clock = std::chrono::steady_clock;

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

  gatewarden::testsupport::Agent agent(
      {.configYaml = "geoip:\n  dbDir: " + dir + "\n  countryDb: " + dir + "/GeoLite2-Country-Test.mmdb\n  cityDb: " +
                     dir + "/GeoLite2-City-Test.mmdb\n  asnDb: " + dir + "/GeoLite2-ASN-Test.mmdb\n",
       .program = agentBin});
  const std::string target = "/gatewarden/api/v1/geo/lookup?ip=" + ip;
  const std::string first = agent.Get(target).body;
  if (first.find("\"city\": \"London\"") == std::string::npos) {
    std::fprintf(stderr, "the agent did not answer the lookup as expected:\n%s\n", first.c_str());
    return 1;
  }

  std::vector<double> viaAgent, bare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    agent.Get(target);
    auto t1 = Clock::now();
    BareLookupRuns(dir, ip);
    auto t2 = Clock::now();
    viaAgent.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  const double a = Median(viaAgent), b = Median(bare);
  std::printf("geo lookup over HTTP (10 mmdblookup runs): median %.2f ms over %d rounds\n", a, rounds);
  std::printf("floor, the same 10 mmdblookup runs bare:    median %.2f ms\n", b);
  std::printf("ratio lookup/floor: %.2fx (target <= 1.20x)\n", a / b);
  return 0;
}
