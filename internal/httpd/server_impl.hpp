#pragma once
// The server's insides, shared by its parts: the listener (listener.cpp),
// the connections (session.cpp), the answer budget and memory trim
// (answer_budget.cpp) and the start and stop (http_server.cpp).
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/httpd/http_codec.hpp"
#include "internal/httpd/http_server.hpp"
#include "internal/httpd/logging.hpp"
#include "internal/httpd/worker_pool.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  Impl(std::string l, const Service& s, ServerLimits lim)
      : listen(std::move(l)),
        service(s),
        maxConnections(lim.maxConnections ? lim.maxConnections : connectionCapFor(raiseDescriptorLimit())),
        requestTimeout(lim.requestTimeout),
        maxPending(lim.maxPendingAnswerBytes),
        pool(4, std::max<std::size_t>(1, lim.maxWorkers)) {}

  std::string listen;
  const Service& service;
  const std::size_t maxConnections;
  const std::chrono::nanoseconds requestTimeout;
  const std::size_t maxPending;

  // Bytes of answers being written (taken when the write starts, given back
  // when it ends: sent, failed or the connection closed). Declared before
  // the I/O context: answers still queued when it is destroyed give back
  // their bytes here.
  std::atomic<std::size_t> pendingBytes{0};
  // Bytes given back since the allocator was last asked to return free
  // memory to the system.
  std::atomic<std::size_t> releasedSinceTrim{0};
  std::atomic<bool> trimming{false};
  std::atomic<bool> trimAgain{false};
  // Large answers made since the last trim (their building freed memory too).
  std::atomic<std::size_t> largeSinceTrim{0};
  std::atomic<bool> poolStopped{false};  // no more trims handed to the pool
  // A trim waits for the server to stay quiet a moment (see trimSoon).
  std::atomic<bool> trimArmed{false};
  std::atomic<std::uint64_t> requestsStarted{0};
  bool reserveAnswer(std::size_t bytes);
  void releaseAnswer(std::size_t bytes);
  void trimWhenQuiet();
  void trimSoon();
  void armTrim(std::uint64_t started, std::chrono::steady_clock::time_point asked);
  void trim();

  // Declared first so that it is destroyed last: pending operations hold
  // sessions, and sessions hold sockets of this context.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};
  asio::steady_timer trimTimer{acceptStrand};
  std::chrono::milliseconds backoff{0};
  tcp protocol = tcp::v4();
  std::atomic<bool> acceptPaused{false};

  WorkerPool pool;
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> running{0};  // requests read and not yet fully answered

  struct Session;
  std::mutex sessionsMu;
  std::set<std::shared_ptr<Session>> sessions;

  util::Error bind();
  void accept();
  void onAcceptable(beast::error_code ec);
  void backOff();
  void startSession(int fd);
  void sessionClosed(const std::shared_ptr<Session>& s);
  void evictIdle();
  size_t sessionCount() {
    std::lock_guard lk(sessionsMu);
    return sessions.size();
  }
  std::vector<std::shared_ptr<Session>> snapshot() {
    std::lock_guard lk(sessionsMu);
    return {sessions.begin(), sessions.end()};
  }
  void closeIdle();
  void cancelAll();
  void runLoop();
};

struct HttpServer::Impl::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, Impl& srv) : stream(std::move(s)), srv(srv) {}

  beast::tcp_stream stream;
  Impl& srv;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  bool first = true;
  bool closed = false;
  bool handling = false;   // a handler runs for this connection
  bool inRequest = false;  // counted in srv.running
  bool head = false;       // the answer carries headers only
  std::atomic<bool> waiting{true};     // no request has begun to arrive
  std::atomic<bool> keptAlive{false};  // idle between two requests
  util::Context ctx = util::Context::Background();

  // Runs f; anything it throws costs this connection only.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (...) {
      logLine("panic recovered: " + util::DescribeException(std::current_exception()));
      close();
    }
  }

  void start();  // on the connection's strand, from the first request on
  void close();  // ends the connection, cancelling a running handler

  // Reading a request.
  void waitForRequest();
  void readHeader();
  void onHeader(beast::error_code ec);
  void readBody();
  void failRead(beast::error_code ec);
  void onRequest(beast::error_code ec);
  void watchDisconnect();
  static void serve(const Service& service, const Request& req, Response& w);

  // Answering it.
  void replyPlain(http::status status, const std::string& text);
  void write(Response& w, bool keepAlive, unsigned version);
  void finishRequest();
  void lingerClose();
  void drain(size_t total);
};

}  // namespace gatewarden::httpd
