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

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/agent.hpp"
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

}  // namespace
}  // namespace gatewarden::testsupport
