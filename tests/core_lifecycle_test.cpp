// Graceful shutdown and request cancellation, with a fake nginx on PATH that
// makes the WAF status route slow.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

// nginx -T that sleeps, then leaves a marker file and prints a dump.
std::string slowNginx(const TempDir& bin, const std::string& marker, const std::string& seconds) {
  return bin.Write("nginx",
                   "#!/bin/sh\ntouch '" + marker + ".start'\nsleep " + seconds + "\necho done > '" + marker +
                       "'\necho 'load_module modules/ngx_http_modsecurity_module.so;'\n",
                   0755);
}

TEST(Lifecycle, SigtermLetsARunningRequestFinish) {
  TempDir bin;
  std::string marker = bin.path() + "/ran";
  slowNginx(bin, marker, "1.2");
  Agent a({.pathPrefix = bin.path()});
  auto pending = std::async(std::launch::async, [&] { return a.Get("/gatewarden/api/v1/waf/status"); });
  // Wait until the request is being handled (the fake nginx has started).
  for (int i = 0; i < 5000 && access((marker + ".start").c_str(), F_OK) != 0; ++i) usleep(1000);
  ASSERT_EQ(access((marker + ".start").c_str(), F_OK), 0);
  a.Signal(SIGTERM);
  HttpResponse r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"schema\""), std::string::npos);
  EXPECT_EQ(ReadFile(marker), "done\n");
  EXPECT_EQ(a.Wait(), 0);
}

TEST(Lifecycle, ClientThatGoesAwayCancelsItsChildProcess) {
  TempDir bin;
  std::string marker = bin.path() + "/ran";
  slowNginx(bin, marker, "1.5");
  Agent a({.pathPrefix = bin.path()});
  // Send the request, wait until nginx runs, then hang up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /gatewarden/api/v1/waf/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 5000 && access((marker + ".start").c_str(), F_OK) != 0; ++i) usleep(1000);
  ASSERT_EQ(access((marker + ".start").c_str(), F_OK), 0) << "the request never reached nginx";
  ::close(fd);
  // Well past the point where an uncancelled child would have written its
  // marker; a cancelled one was killed first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadFile(marker), "") << "the child ran to its end although the client had gone";
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

}  // namespace
}  // namespace gatewarden::testsupport
