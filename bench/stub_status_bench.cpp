// nginx's stub_status page: the agent's collector call (fetch through the
// agent's HTTP client, then parse) against the floor of a bare libcurl GET
// of the same page on one reused handle. Rounds of many requests alternate
// so that machine noise hits both alike; medians per request and their ratio
// are printed.
//
// usage: stub_status_bench <url, or "" for a loopback stand-in> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/support/median.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/util/context.hpp"
#include "tests/support/fake_http.hpp"

namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  constexpr int kPerRound = 500;

  std::unique_ptr<gatewarden::testsupport::FakeHttpServer> standIn;
  const char* source = "nginx";
  if (url.empty()) {
    standIn = std::make_unique<gatewarden::testsupport::FakeHttpServer>();
    standIn->Set("/stub_status", {.status = 200,
                                  .headers = {{"Content-Type", "text/plain"}},
                                  .body = "Active connections: 291 \nserver accepts handled requests\n"
                                          " 16630948 16630948 31070465 \nReading: 6 Writing: 179 Waiting: 106 \n"});
    url = standIn->url("/stub_status");
    source = "loopback stand-in";
  }

  gatewarden::config::NginxConfig cfg;
  cfg.StubStatusURL = url;
  const gatewarden::nginx::Collector collector = gatewarden::nginx::New(cfg);
  const gatewarden::util::Context ctx = gatewarden::util::Context::Background();
  if (const auto s = collector.CollectStubStatus(ctx); !s.Available) {
    std::fprintf(stderr, "stub_status_bench: %s\n", s.Errors.empty() ? "not read" : s.Errors[0].message.c_str());
    return 1;
  }

  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  std::vector<double> agentUs, floorUs;
  long sink = 0;
  for (int r = 0; r < rounds + 1; r++) {  // one warm-up round
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; i++) sink += collector.CollectStubStatus(ctx).Requests;
    auto t1 = Clock::now();
    for (int i = 0; i < kPerRound; i++) {
      body.clear();
      if (curl_easy_perform(h) == CURLE_OK) sink += static_cast<long>(body.size());
    }
    auto t2 = Clock::now();
    if (r > 0) {
      agentUs.push_back(us(t1 - t0) / kPerRound);
      floorUs.push_back(us(t2 - t1) / kPerRound);
    }
  }
  curl_easy_cleanup(h);

  const double a = Median(agentUs), f = Median(floorUs);
  std::printf("stub_status (%s): %d rounds of %d requests\n", source, rounds, kPerRound);
  std::printf("  agent fetch + parse (CollectStubStatus)   median %8.1f us/request\n", a);
  std::printf("  floor bare libcurl GET, reused handle     median %8.1f us/request\n", f);
  std::printf("  ratio agent/floor                          %8.2fx (target <= 1.1x)\n", f > 0 ? a / f : 0.0);
  return sink == 0;
}
