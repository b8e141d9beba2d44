// Outbound fetches and child processes against their floors, side by side:
//   - util::Get on its pooled per-thread handle against bare libcurl with a
//     reused easy handle (the floor) and with a fresh handle per request (a
//     new connection each time, what a naive client does);
//   - util::Run of `true` against a bare posix_spawnp + waitpid of `true`.
// Rounds of the alternatives alternate so that machine noise hits all alike;
// the median time per operation and the ratios are printed.
//
// usage: util_bench <http url answering 200> [rounds]
#include <curl/curl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/median.hpp"
#include "bench/support/spawn.hpp"
#include "internal/util/http.hpp"
#include "internal/util/run.hpp"


namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;
using gatewarden::util::Context;

size_t sink(char*, size_t s, size_t n, void*) { return s * n; }

bool curlGet(CURL* e, const std::string& url) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
  long status = 0;
  bool ok = curl_easy_perform(e) == CURLE_OK;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return ok && status == 200;
}

bool spawnTrue() { return gatewarden::benchsupport::WaitSucceeded(gatewarden::benchsupport::Spawn({"true"})); }

struct Alt {
  const char* name;
  int opsPerRound;
  std::function<bool()> op;
  std::vector<double> usPerOp;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <http url answering 200> [rounds]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* reused = curl_easy_init();
  Context bg = Context::Background();
  bool failed = false;

  std::vector<Alt> alts = {
      {"util::Get (pooled)", 200,
       [&] {
         auto r = gatewarden::util::Get(bg, url, std::chrono::seconds(2));
         return !r.err && r.status == 200;
       },
       {}},
      {"curl, reused handle", 200, [&] { return curlGet(reused, url); }, {}},
      {"curl, fresh handle", 200,
       [&] {
         CURL* e = curl_easy_init();
         bool ok = curlGet(e, url);
         curl_easy_cleanup(e);
         return ok;
       },
       {}},
      {"util::Run true", 40,
       [&] {
         auto r = gatewarden::util::Run(bg, "true", {});
         return !r.err;
       },
       {}},
      {"posix_spawnp true", 40, spawnTrue, {}},
  };

  for (auto& a : alts) a.op();  // warm up: connections, caches
  for (int r = 0; r < rounds; ++r) {
    for (auto& a : alts) {
      auto t0 = Clock::now();
      for (int i = 0; i < a.opsPerRound; ++i) {
        if (!a.op()) failed = true;
      }
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      a.usPerOp.push_back(us / a.opsPerRound);
    }
  }
  curl_easy_cleanup(reused);

  std::printf("%-22s %12s\n", "operation", "median us/op");
  for (auto& a : alts) std::printf("%-22s %12.1f\n", a.name, Median(a.usPerOp));
  double get = Median(alts[0].usPerOp), floor = Median(alts[1].usPerOp), fresh = Median(alts[2].usPerOp);
  double run = Median(alts[3].usPerOp), spawn = Median(alts[4].usPerOp);
  std::printf("ratio util::Get / curl reused handle: %.2f\n", get / floor);
  std::printf("ratio util::Get / curl fresh handle:  %.2f\n", get / fresh);
  std::printf("ratio util::Run / bare posix_spawnp:  %.2f\n", run / spawn);
  if (failed) {
    std::fprintf(stderr, "some operations failed\n");
    return 1;
  }
  return 0;
}
