// Load and fault tests on loopback, bounded in count and time: many idle or
// slow clients, a burst of connections, and upstream sources that hang,
// reset, talk garbage or send far too much. The agent keeps answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/conn.hpp"
#include "tests/support/fake_http.hpp"

namespace gatewarden::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kHealthz = "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(Load, IdleAndSlowClientsDoNotStopAnswers) {
  Agent a;
  std::vector<Conn> idle, slow;
  for (int i = 0; i < 250; ++i) {
    idle.emplace_back(a.port());
    ASSERT_TRUE(idle.back().ok());
    slow.emplace_back(a.port());
    ASSERT_TRUE(slow.back().ok());
  }
  // Slow clients dribble a request head, one byte at a time.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (size_t i = 0; i < kHealthz.size() && !stop; ++i) {
      for (auto& c : slow) c.Send(kHealthz.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    answered += a.Get("/gatewarden/agent/healthz").status == 200;
    std::this_thread::sleep_for(40ms);
  }
  stop = true;
  dribbler.join();
  EXPECT_EQ(answered, 50);
  // An idle keep-alive client is still served when it finally asks.
  ASSERT_TRUE(idle.front().Send(kHealthz));
  EXPECT_EQ(idle.front().ReadResponse(10000).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(Load, TwoThousandConnectionsAtOnce) {
  Agent a;
  constexpr int kConns = 2000;
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i;
    fds.push_back(fd);
  }
  // Send a request on each as soon as it is connected, then collect answers.
  std::vector<std::string> got(kConns);
  std::vector<bool> sent(kConns, false), done(kConns, false);
  int remaining = kConns;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<int> idx;
    for (int i = 0; i < kConns; ++i) {
      if (done[i]) continue;
      p.push_back({fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
      idx.push_back(i);
    }
    if (::poll(p.data(), p.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      int i = idx[k];
      if (!p[k].revents) continue;
      if (!sent[i]) {
        sent[i] = ::send(fds[i], kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHealthz.size());
        if (!sent[i]) done[i] = true, --remaining;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
      if (n <= 0 || got[i].find("\"version\"") != std::string::npos) done[i] = true, --remaining;
    }
  }
  int ok = 0;
  for (int i = 0; i < kConns; ++i) {
    ok += got[i].rfind("HTTP/1.1 200 OK", 0) == 0;
    ::close(fds[i]);
  }
  EXPECT_EQ(ok, kConns);
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

// A loopback peer that misbehaves at the TCP level: it accepts, reads what
// comes, then resets the connection or answers bytes that are not HTTP.
class RudePeer {
 public:
  enum class Mode { Reset, Garbage };
  explicit RudePeer(Mode m) : mode_(m) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { loop(); });
  }
  ~RudePeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/status"; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      if (mode_ == Mode::Reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        const char junk[] = "\x16\x03\x01 not http at all\r\n\r\n{\"connections\":";
        ::send(c, junk, sizeof junk - 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Load, MisbehavingSourcesCostOnlyTheirOwnRequest) {
  FakeHttpServer fake;
  fake.Set("/hang", {.headerDelay = 30s});
  fake.Set("/huge", {.headers = {{"Content-Type", "application/json"}}, .body = std::string(4096, ' '), .repeat = 10240});
  fake.Set("/dribble", {.body = std::string(64 << 10, ' '), .chunkDelay = 200ms, .chunkSize = 1});
  RudePeer reset(RudePeer::Mode::Reset), garbage(RudePeer::Mode::Garbage);
  const std::string urls[] = {fake.url("/hang"), fake.url("/huge"), fake.url("/dribble"), reset.url(), garbage.url()};
  for (const auto& url : urls) {
    Agent a({.env = {{"GATEWARDEN_NGINX_STATUS_URL", url}}});
    std::atomic<bool> done{false};
    HttpResponse live;
    std::thread t([&] {
      live = a.Get("/gatewarden/api/v1/nginx/live");
      done = true;
    });
    // Meanwhile, everybody else is served.
    int answered = 0;
    for (int i = 0; i < 5; ++i) answered += a.Get("/gatewarden/agent/healthz").status == 200;
    t.join();
    EXPECT_EQ(answered, 5) << url;
    EXPECT_EQ(live.status, 200) << url;
    EXPECT_NE(live.body.find("\"available\": false"), std::string::npos) << url << "\n" << live.body.substr(0, 300);
    EXPECT_NE(live.body.find("\"errors\""), std::string::npos) << url;
    EXPECT_TRUE(a.Running()) << url;
  }
}

// ---- a crowd of expensive requests -----------------------------------------

// A GeoIP tool that takes a little while per run and records, at each
// start, how many of its kind run at that moment: a marker per running
// process, stale markers (a run the agent killed) dropped. Children still
// unreaped are counted, as their slot is still held.
const char* kCountingLookup = R"SH(#!/bin/sh
d="$(dirname "$0")"
exec 9>>"$d/lock"
flock 9
touch "$d/live/$$"
n=0
for f in "$d"/live/*; do
  if kill -0 "${f##*/}" 2>/dev/null; then n=$((n+1)); else rm -f "$f"; fi
done
echo $n >> "$d/seen"
flock -u 9
exec 9>&-
sleep 0.05
rm -f "$d/live/$$"
echo '  "SE" <utf8_string>'
)SH";

int largestNumber(const std::string& text, size_t* count = nullptr) {
  int most = 0;
  size_t n = 0;
  std::istringstream in(text);
  for (int v; in >> v; ++n) most = std::max(most, v);
  if (count) *count = n;
  return most;
}

// Latency of one small GET to a loopback neighbour, in milliseconds.
double neighbourMs(const FakeHttpServer& edge) {
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = HttpRequest(edge.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double p90(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

TEST(Load, CrowdOfOverviewRequestsIsBoundedInChildrenAndTime) {
  TempDir dir;
  dir.Write("bin/mmdblookup", kCountingLookup, 0755);
  dir.Write("bin/live/.keep", "");
  // Two windows of 2,000 distinct public clients each.
  std::string access, audit;
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = "11." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7";
    access += "{\"remote_addr\":\"" + ip + "\",\"status\":200,\"request_method\":\"GET\"}\n";
    audit += "{\"transaction\":{\"client_ip\":\"" + ip + "\",\"response\":{\"http_code\":403}}}\n";
  }
  constexpr int kCap = 3;
  const auto kDeadline = std::chrono::seconds(3);
  AgentOptions o;
  o.pathPrefix = dir.path() + "/bin";
  o.configYaml = "server:\n  maxChildProcesses: " + std::to_string(kCap) +
                 "\n  requestTimeout: 3s\n"
                 "geoip:\n  countryDb: " + dir.Write("db/Country.mmdb", "x") +
                 "\n  cityDb: " + dir.Write("db/City.mmdb", "x") + "\n  asnDb: " + dir.Write("db/ASN.mmdb", "x") +
                 "\nlogs:\n  accessLogAnalytics:\n    path: " + dir.Write("access.jsonl", access) +
                 "\n    recentLimit: 2000\n  wafAuditLogAnalytics:\n    path: " + dir.Write("audit.log", audit) +
                 "\n    recentLimit: 2000\n";
  Agent a(o);
  FakeHttpServer edge;
  edge.Set("/", {.body = "ok"});

  std::vector<double> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(neighbourMs(edge));

  constexpr int kRequests = 64;
  std::vector<HttpResponse> got(kRequests);
  std::vector<double> took(kRequests);
  std::vector<std::thread> crowd;
  std::atomic<int> finished{0};
  for (int i = 0; i < kRequests; ++i) {
    crowd.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      got[i] = a.Get("/gatewarden/api/v1/logs/overview");
      took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++finished;
    });
  }
  std::vector<double> busy;
  while (finished < kRequests) busy.push_back(neighbourMs(edge));
  for (auto& t : crowd) t.join();

  size_t runs = 0;
  const int most = largestNumber(ReadFile(dir.path() + "/bin/seen"), &runs);
  EXPECT_GT(runs, 0u) << "no lookup ran";
  EXPECT_LE(most, kCap) << "children at once beyond the cap";
  const double slowest = *std::max_element(took.begin(), took.end());
  // A liveness bound, generous for a loaded machine: no request hangs on
  // past its deadline waiting for children.
  EXPECT_LT(slowest, std::chrono::duration<double>(kDeadline).count() + 20) << "slowest request took " << slowest;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(got[i].status, 200) << got[i].raw.substr(0, 300);
    // The lookups were cut by the deadline, and the document says so for
    // each log.
    EXPECT_NE(got[i].body.find("\"source\": \"logs.nginx\""), std::string::npos) << got[i].body.substr(0, 600);
    EXPECT_NE(got[i].body.find("context deadline exceeded"), std::string::npos);
  }
  EXPECT_TRUE(a.Running());
  std::printf("[ figures  ] %zu lookups, at most %d at once (cap %d); slowest request %.1f s (deadline %lld s); "
              "neighbour p90 idle %.2f ms, under the crowd %.2f ms, ratio %.2f\n",
              runs, most, kCap, slowest, static_cast<long long>(kDeadline.count()), p90(idle), p90(busy),
              p90(idle) > 0 ? p90(busy) / p90(idle) : 0.0);
}

// ---- slow readers -----------------------------------------------------------

// A client with a small receive window that asks and never reads.
int stalledClient(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Load, SlowReadersOfLargePagesDoNotPinMemory) {
  // An audit page of about 2 MiB: 200 events with a large request header
  // each (bodies are left out of served events).
  TempDir dir;
  std::string audit;
  const std::string filler(10000, 'q');
  for (int i = 0; i < 200; ++i) {
    audit += "{\"transaction\":{\"client_ip\":\"192.0.2." + std::to_string(i % 250) +
             "\",\"unique_id\":\"u" + std::to_string(i) +
             "\",\"request\":{\"uri\":\"/p\",\"headers\":{\"X-Fill\":\"" + filler +
             "\"}},\"response\":{\"http_code\":403}}}\n";
  }
  AgentOptions o;
  o.configYaml = "logs:\n  wafAuditLogAnalytics:\n    path: " + dir.Write("audit.log", audit) + "\n";
  Agent a(o);
  const std::string target = "/gatewarden/api/v1/waf/audit/recent?limit=200";
  HttpResponse one = a.Get(target);
  ASSERT_EQ(one.status, 200);
  ASSERT_GT(one.body.size(), 2000000u);
  const long idleKiB = RssOf(a.pid()).now;

  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < 150; ++i) {
    int fd = stalledClient(a.port(), request);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  // Every request is answered (or refused) while its client holds on: wait
  // until the peak has stopped growing for two seconds.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  long lastPeak = -1;
  for (int steady = 0; steady < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    Rss r = RssOf(a.pid());
    steady = r.peak == lastPeak ? steady + 1 : 0;
    lastPeak = r.peak;
  }
  // A client that reads now gets a full answer or a clear refusal.
  HttpResponse more = a.Get(target);
  EXPECT_TRUE(more.status == 200 || more.status == 503) << more.status;
  if (more.status == 503) {
    EXPECT_EQ(more.header("retry-after"), "5");
    EXPECT_NE(more.body.find("\"error\""), std::string::npos);
  }
  const Rss settled = RssOf(a.pid());
  for (int fd : clients) ::close(fd);

  // Once they have gone, the memory goes back near its idle size.
  long afterKiB = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    afterKiB = RssOf(a.pid()).now;
    if (afterKiB <= idleKiB + 32 * 1024) break;
  }
  std::printf("[ figures  ] resident: idle %ld MiB, peak of the burst %ld MiB, held while the readers wait %ld MiB, "
              "after they left %ld MiB\n",
              idleKiB / 1024, settled.peak / 1024, settled.now / 1024, afterKiB / 1024);
  EXPECT_TRUE(a.Running());
#ifdef GW_SANITIZED
  GTEST_SKIP() << "resident sizes are not checked in a sanitizer build (its allocator quarantines freed memory)";
#endif
  // The burst's peak is bounded by the handler threads building answers at
  // once; what the readers pin once it has passed is bounded by the budget.
  EXPECT_LE(settled.now, 128 * 1024) << "resident size held by slow readers over the ceiling";
  EXPECT_LE(afterKiB, idleKiB + 32 * 1024) << "memory not given back";
}

}  // namespace
}  // namespace gatewarden::testsupport
