#pragma once
// A small loopback HTTP/1.1 server with canned answers, for unit and
// black-box tests that need to play nginx's endpoints (telemetry document,
// status tree, Prometheus text) or any other HTTP peer.
//
//   testsupport::FakeHttpServer srv;                 // listening at once
//   srv.Set("/status", {.status = 200,
//                       .headers = {{"Content-Type", "application/json"}},
//                       .body = R"({"ok":true})"});
//   std::string url = srv.url("/status");           // http://127.0.0.1:<port>/status
//   ... run the code under test against url ...
//   EXPECT_EQ(srv.Count("/status"), 1);
//
// Matching: by exact path (the request target up to any '?'); the query is
// ignored for matching but kept in the recorded request. A path without an
// answer gets the default answer (404, body "404 page not found\n") unless
// SetDefault changes it.
//
// Every answer carries "Content-Length" (unless noContentLength) and
// "Connection: keep-alive" or "close". Connections are kept alive between
// requests (HTTP/1.1) unless the client asks for "Connection: close" or the
// answer is sent without a length. Request bodies (Content-Length only) are
// read and discarded.
//
// Thread safety: Set/Remove/SetDefault/Count/Requests may be called from any
// thread while the server runs; an answer is copied when a request arrives,
// so changing it affects later requests only. Each connection is served on
// its own thread. The destructor (or Stop) closes the listener and every open
// connection, cuts short any delay in progress and joins all threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gatewarden::testsupport {

struct CannedAnswer {
  int status = 200;
  // Extra response headers, sent in this order after the status line. A
  // "Content-Length" given here replaces the computed one (lets a test lie).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Wait this long after reading the request before sending anything.
  std::chrono::milliseconds headerDelay{0};
  // Slow body: when chunkDelay > 0 the body is sent in pieces of chunkSize
  // bytes with chunkDelay before each piece after the first (the headers go
  // out at once, so the client sees the answer start and then stall).
  std::chrono::milliseconds chunkDelay{0};
  size_t chunkSize = 1024;
  // Read the request, then close the connection without sending a byte.
  bool closeWithoutAnswer = false;
  // Send no Content-Length: the body runs until the server closes.
  bool noContentLength = false;
  // When > 0, the body is sent as `body` repeated this many times (a large
  // body without holding it in memory whole); Content-Length accounts for it.
  size_t repeat = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, with any query
  std::string path;    // target up to '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string header(const std::string& name) const;        // case-insensitive; "" if absent
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on a free port and starts accepting. Throws
  // std::runtime_error when the socket cannot be set up.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;                       // "http://127.0.0.1:<port>"
  std::string url(const std::string& target) const;  // baseURL() + target

  void Set(const std::string& path, CannedAnswer answer);
  void Remove(const std::string& path);
  void SetDefault(CannedAnswer answer);  // for paths without an answer

  // Requests received so far for path (whether it had an answer or not).
  int Count(const std::string& path) const;
  int TotalCount() const;
  // TCP connections accepted so far (to observe connection reuse).
  int Connections() const;
  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

  // Stops accepting, closes open connections, joins threads. Idempotent.
  void Stop();

 private:
  void acceptLoop();
  void serveConnection(int fd);
  bool sleepFor(std::chrono::milliseconds d);  // false when stopped meanwhile

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::map<std::string, CannedAnswer> answers_;
  CannedAnswer default_;
  std::map<std::string, int> counts_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  std::vector<int> openFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace gatewarden::testsupport
