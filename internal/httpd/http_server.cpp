#include "internal/httpd/http_server.hpp"
#include "internal/util/error.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/httpd/http_codec.hpp"
#include "internal/httpd/logging.hpp"
#include "internal/httpd/worker_pool.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadHeaderLimit = std::chrono::seconds(5);
constexpr auto kReadBodyLimit = std::chrono::seconds(5);
// An answer that the client does not take within this time ends its
// connection (a reader that stalls would otherwise hold the answer forever).
constexpr auto kWriteLimit = std::chrono::seconds(60);
// After the last answer on a closing connection, what the client still
// sends is read and dropped for a moment, so that closing does not reset
// the connection before the client has read the answer.
constexpr auto kLingerLimit = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 << 10;
// The kernel's send buffer per client connection (Linux doubles it).
constexpr int kSendBufferBytes = 256 << 10;
// Pipelined bytes read while a handler runs, at most.
constexpr size_t kMaxPipelined = kMaxHeaderBytes + kMaxBodyBytes;

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::size_t connectionCapFor(std::size_t descriptorLimit) {
  std::size_t cap = descriptorLimit > 256 ? descriptorLimit - 128 : descriptorLimit / 2;
  return std::clamp<std::size_t>(cap, 8, 16384);
}

std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<std::size_t>(rl.rlim_cur);
}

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

  void start() {
    asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->guard([&] { self->waitForRequest(); }); });
  }

  void finishRequest() {
    if (!inRequest) return;
    inRequest = false;
    if (--srv.running == 0) srv.trimWhenQuiet();
  }

  void close() {
    if (closed) return;
    closed = true;
    if (handling) ctx.Cancel();
    handling = false;
    finishRequest();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    srv.sessionClosed(shared_from_this());
  }

  void waitForRequest() {
    waiting = true;
    if (srv.shuttingDown) return close();
    if (first || buffer.size() > 0) {
      first = false;
      return readHeader();
    }
    // An idle keep-alive connection may wait as long as it likes (unless
    // room is needed for new connections); the header limit starts once
    // the next request begins to arrive.
    keptAlive = true;
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->guard([&] {
        self->keptAlive = false;
        if (ec || self->srv.shuttingDown || self->closed) return self->close();
        self->readHeader();
      });
    });
  }

  void readHeader() {
    parser.emplace();
    stream.expires_after(kReadHeaderLimit);
    http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->guard([&] { self->onHeader(ec); });
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    waiting = false;
    if (parser->is_done()) return onRequest({});
    stream.expires_after(kReadBodyLimit);
    auto expect = parser->request().Header("Expect");
    if (parser->version() >= 11 && beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->guard([&] {
          if (ec) return self->close();
          self->readBody();
        });
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->guard([&] { self->onRequest(ec); });
    });
  }

  void failRead(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return replyPlain(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return replyPlain(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_misc_category()) {
      return close();  // the client left, stalled or the socket failed: nobody to answer
    }
    replyPlain(http::status::bad_request, "400 Bad Request");
  }

  // Answers a request the server itself refuses, then closes.
  void replyPlain(http::status status, const std::string& text) {
    Response w;
    w.status = static_cast<int>(status);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = text;
    head = false;
    write(w, false, 11);
  }

  void onRequest(beast::error_code ec) {
    if (ec) return failRead(ec);
    stream.expires_never();
    std::string text;
    if (int st = refuseRequest(*parser, &text)) return replyPlain(static_cast<http::status>(st), text);
    auto req = std::make_shared<Request>(std::move(parser->request()));
    bool keepAlive = parser->keep_alive() && req->method != "HEAD";
    unsigned version = parser->version();
    head = req->method == "HEAD";
    parser.reset();

    ctx = util::Context::Background().WithCancel();
    // A read gets the request deadline (its collectors stop there and the
    // document says what was cut); the mode switch is exempt so it is never
    // cut between its steps (its commands have bounds of their own).
    const bool bounded = srv.requestTimeout > std::chrono::nanoseconds::zero() && req->method != "POST";
    req->ctx = bounded ? ctx.WithTimeout(srv.requestTimeout) : ctx;
    inRequest = true;
    srv.running++;
    srv.requestsStarted++;
    if (srv.service.Quick(*req)) {
      // Answers that cannot block are made right here, saving two thread
      // hand-offs; everything else runs on a worker.
      Response w;
      serve(srv.service, *req, w);
      return write(w, keepAlive, version);
    }
    handling = true;
    watchDisconnect();

    auto self = shared_from_this();
    srv.pool.Submit([self, req, keepAlive, version] {
      auto w = std::make_shared<Response>();
      serve(self->srv.service, *req, *w);
      std::shared_ptr<const void> dispose = std::move(w->dispose);
      asio::post(self->stream.get_executor(), [self, w, keepAlive, version] {
        self->guard([&] {
          if (!self->closed) self->write(*w, keepAlive, version);
        });
      });
      dispose.reset();  // freed here while the answer is being sent
    });
  }

  // The service guards its handlers; this catches what escapes the service
  // itself (an allocation failure while building a redirect, say).
  static void serve(const Service& service, const Request& req, Response& w) {
    try {
      service.Serve(req, w);
    } catch (...) {
      logLine("panic recovered: " + util::DescribeException(std::current_exception()));
      w = Response{};
      w.SetHeader("X-Content-Type-Options", "nosniff");
      writeError(w, 500, "internal error");
    }
  }

  // While a handler runs, the connection is watched: end of stream or an
  // error means the client went away and cancels the request's context.
  // Bytes that arrive meanwhile (a pipelined request) are kept for later.
  void watchDisconnect() {
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->guard([&] {
        if (ec || !self->handling) return;
        auto room = self->buffer.prepare(4096);
        ssize_t n = ::recv(self->stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          self->ctx.Cancel();
          return;
        }
        if (n > 0) self->buffer.commit(static_cast<size_t>(n));
        if (self->buffer.size() < kMaxPipelined) self->watchDisconnect();
      });
    });
  }

  void write(Response& w, bool keepAlive, unsigned version) {
    if (handling) {
      handling = false;
      beast::error_code ignored;
      stream.socket().cancel(ignored);  // ends the disconnect watch
    }
    bool keep = keepAlive && !srv.shuttingDown && !ctx.Done();
    // The answer's bytes are held until the client has taken them (or the
    // connection ends); their count is what the pending budget bounds.
    struct Outgoing {
      Impl* srv = nullptr;
      std::size_t reserved = 0;
      std::string head, body;
      Outgoing() = default;
      Outgoing(const Outgoing&) = delete;
      Outgoing& operator=(const Outgoing&) = delete;
      ~Outgoing() {
        if (srv == nullptr) return;
        std::string().swap(body);
        srv->releaseAnswer(reserved);
      }
    };
    auto out = std::make_shared<Outgoing>();
    out->body = std::move(w.body);
    if (statusHasNoBody(w.status)) out->body.clear();
    if (head) out->body.clear();
    if (!srv.reserveAnswer(out->body.size())) {
      // Too many answers wait for readers that do not read: this one is
      // refused before it adds to them, with a small document.
      std::string().swap(out->body);
      Response busy;
      busy.SetHeader("X-Content-Type-Options", "nosniff");
      busy.SetHeader("Retry-After", "5");
      writeError(busy, 503, "too many answers are waiting for their clients to read them; retry later");
      out->head = responseHead(busy, version, keep, busy.body.size(), httpNow());
      if (!head) out->body = std::move(busy.body);
      srv.reserveAnswer(out->body.size());  // small: always admitted
      out->reserved = out->body.size();
    } else {
      out->reserved = out->body.size();
      out->head = responseHead(w, version, keep, out->body.size(), httpNow());
    }
    out->srv = &srv;
    stream.expires_after(kWriteLimit);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out->head), asio::buffer(out->body)};
    asio::async_write(stream, bufs, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      self->guard([&] {
        self->finishRequest();
        if (ec) return self->close();
        self->stream.expires_never();
        if (!keep) return self->lingerClose();
        self->waitForRequest();
      });
    });
  }

  void lingerClose() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream.expires_after(kLingerLimit);
    drain(0);
  }

  void drain(size_t total) {
    if (total > kLingerBytes) return close();
    buffer.clear();
    stream.async_read_some(buffer.prepare(16384), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
      self->guard([&] {
        if (ec) return self->close();
        self->drain(total + n);
      });
    });
  }
};

util::Error HttpServer::Impl::bind() {
  // host:port, with an empty host (or address) meaning every interface.
  std::string addr = listen.empty() ? ":80" : listen;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return "listen tcp: address " + addr + ": missing port in address";
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  if (allDigits(port) && (port.size() > 5 || std::stoul(port) > 65535))
    return "listen tcp: address " + addr.substr(colon + 1) + ": invalid port";
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    if (!allDigits(port)) return "listen tcp " + addr + ": unknown port";
    auto p = static_cast<unsigned short>(std::stoul(port));
    endpoints.emplace_back(tcp::v6(), p);
    endpoints.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return "listen tcp " + addr + ": " + util::LowerFirstASCII(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string lastErr = "no address";
  for (const auto& ep : endpoints) {
    // The listening socket is opened close-on-exec: child processes never
    // inherit it (a left-over grandchild would keep the port bound).
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      lastErr = "socket: " + util::LowerFirstASCII(std::system_category().message(errno));
      continue;
    }
    tcp::acceptor a(acceptStrand);
    a.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      lastErr = "socket: " + util::LowerFirstASCII(ec.message());
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      lastErr = "bind: " + util::LowerFirstASCII(ec.message());
      if (host.empty() && ep.protocol() == tcp::v6() && ec != asio::error::address_in_use) continue;
      return "listen tcp " + addr + ": " + lastErr;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + addr + ": listen: " + util::LowerFirstASCII(ec.message());
    a.native_non_blocking(true, ec);
    protocol = ep.protocol();
    acceptor = std::move(a);
    return std::nullopt;
  }
  return "listen tcp " + addr + ": " + lastErr;
}

// Runs on acceptStrand.
void HttpServer::Impl::accept() {
  if (shuttingDown || !acceptor.is_open()) return;
  if (sessionCount() >= maxConnections) {
    // New connections wait in the listen backlog; an idle keep-alive
    // connection makes room, else the next one to close does.
    acceptPaused = true;
    evictIdle();
    return;
  }
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    try {
      onAcceptable(ec);
    } catch (...) {
      logLine("panic recovered: " + util::DescribeException(std::current_exception()));
      backOff();
    }
  });
}

void HttpServer::Impl::onAcceptable(beast::error_code ec) {
  if (shuttingDown || !acceptor.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    return backOff();
  }
  for (int i = 0; i < 64 && sessionCount() < maxConnections; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      // Out of descriptors or memory: make room where we can and try again
      // a little later instead of spinning on a backlog we cannot take.
      if (e == EMFILE || e == ENFILE) evictIdle();
      return backOff();
    }
    backoff = std::chrono::milliseconds(0);
    startSession(fd);
  }
  accept();
}

void HttpServer::Impl::backOff() {
  backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
  retry.expires_after(backoff);
  retry.async_wait([this](beast::error_code ec) {
    if (!ec) accept();
  });
}

bool HttpServer::Impl::reserveAnswer(std::size_t bytes) {
  if (bytes >= kLargeAnswerBytes) ++largeSinceTrim;
  std::size_t before = pendingBytes.fetch_add(bytes);
  if (maxPending == 0 || bytes < kLargeAnswerBytes || before + bytes <= maxPending) return true;
  releaseAnswer(bytes);
  return false;
}

// Freed memory is handed back to the system: after a good amount of answer
// memory was freed (sent, refused, or its connection closed), and when no
// request is left running after large answers were made (building them
// freed more than the answers themselves). The allocator keeps freed arenas
// otherwise, and the agent would stay at the peak of a burst of large
// answers long after it.
constexpr std::size_t kTrimAfter = 16u << 20;
constexpr std::size_t kTrimQuiet = 1u << 20;

void HttpServer::Impl::releaseAnswer(std::size_t bytes) {
  pendingBytes.fetch_sub(bytes);
  if (releasedSinceTrim.fetch_add(bytes) + bytes >= kTrimAfter) trimSoon();
}

void HttpServer::Impl::trimWhenQuiet() {
  if (releasedSinceTrim.load() >= kTrimQuiet || largeSinceTrim.load() > 0) trimSoon();
}

// The trim waits until no request has started for kTrimQuietFor: requests
// that follow one another closely reuse the memory the previous one freed
// instead of taking it from the system again page by page (which costs
// more than building a large answer itself), and memory still goes back
// once the burst is over; under traffic that never pauses, at the latest
// kTrimWaitsAtMost after it was asked for.
constexpr std::chrono::milliseconds kTrimQuietFor{250};
constexpr std::chrono::seconds kTrimWaitsAtMost{30};

void HttpServer::Impl::trimSoon() {
  if (trimArmed.exchange(true)) return;  // a trim is already waiting
  const std::uint64_t started = requestsStarted.load();
  asio::post(acceptStrand, [this, started] { armTrim(started, std::chrono::steady_clock::now()); });
}

// On the accept strand.
void HttpServer::Impl::armTrim(std::uint64_t started, std::chrono::steady_clock::time_point asked) {
  if (shuttingDown) {
    trimArmed = false;
    return;
  }
  trimTimer.expires_after(kTrimQuietFor);
  trimTimer.async_wait([this, started, asked](beast::error_code ec) {
    if (ec || shuttingDown) {
      trimArmed = false;
      return;
    }
    const std::uint64_t now = requestsStarted.load();
    if (now != started && std::chrono::steady_clock::now() - asked < kTrimWaitsAtMost) {
      return armTrim(now, asked);  // not quiet yet: wait again
    }
    trimArmed = false;
    trim();
  });
}

// On a worker, not a network thread; a trim asked for while one runs makes
// it run once more, so the last frees of a burst are never left out.
void HttpServer::Impl::trim() {
  if (poolStopped) return;
  trimAgain = true;
  if (trimming.exchange(true)) return;
  pool.Submit([this] {
    do {
      while (trimAgain.exchange(false)) {
        releasedSinceTrim = 0;
        largeSinceTrim = 0;
        ::malloc_trim(0);
      }
      trimming = false;
    } while (trimAgain && !trimming.exchange(true));
  });
}

void HttpServer::Impl::startSession(int fd) {
  tcp::socket s(asio::make_strand(ioc));
  beast::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  s.set_option(tcp::no_delay(true), ec);
  // A bounded send buffer: an answer its client does not read stays in the
  // agent, where the pending-answer budget counts it, instead of piling up
  // megabytes per connection in the kernel.
  s.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
  auto session = std::make_shared<Session>(std::move(s), *this);
  {
    std::lock_guard lk(sessionsMu);
    sessions.insert(session);
  }
  session->start();
}

void HttpServer::Impl::sessionClosed(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(sessionsMu);
    sessions.erase(s);
  }
  if (acceptPaused.exchange(false)) asio::post(acceptStrand, [this] { accept(); });
}

void HttpServer::Impl::evictIdle() {
  for (auto& s : snapshot()) {
    if (!s->keptAlive) continue;
    asio::dispatch(s->stream.get_executor(), [s] {
      if (s->keptAlive) s->close();
    });
    return;
  }
}

void HttpServer::Impl::closeIdle() {
  for (auto& s : snapshot()) {
    asio::dispatch(s->stream.get_executor(), [s] {
      if (s->waiting) s->close();
    });
  }
}

void HttpServer::Impl::cancelAll() {
  for (auto& s : snapshot()) {
    asio::dispatch(s->stream.get_executor(), [s] {
      if (s->inRequest) s->ctx.Cancel();
    });
  }
}

void HttpServer::Impl::runLoop() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      logLine("panic recovered: " + util::DescribeException(std::current_exception()));
    }
  }
}

HttpServer::HttpServer(std::string listen, const Service& service, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(listen), service, limits)) {}

HttpServer::~HttpServer() {
  impl_->poolStopped = true;
  impl_->ioc.stop();
  std::lock_guard lk(impl_->sessionsMu);
  impl_->sessions.clear();
}

util::Error HttpServer::ListenAndServe() {
  if (auto err = impl_->bind()) return err;
  asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->accept(); });
  auto work = asio::make_work_guard(impl_->ioc);
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([impl = impl_.get()] { impl->runLoop(); });
  impl_->runLoop();
  for (auto& t : threads) t.join();
  return std::nullopt;
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  // Running requests get the last part of the limit to end once cancelled.
  auto cancelAt = deadline - std::min<std::chrono::milliseconds>(limit / 5, std::chrono::seconds(1));
  Impl& s = *impl_;
  s.shuttingDown = true;
  asio::post(s.acceptStrand, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->retry.cancel();
    impl->trimTimer.cancel();
  });
  bool cancelled = false;
  while (Clock::now() < deadline) {
    s.closeIdle();
    if (s.running.load() == 0) break;
    if (!cancelled && Clock::now() >= cancelAt) {
      s.cancelAll();
      cancelled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s.running.load() != 0) s.cancelAll();
  s.poolStopped = true;
  bool drained = s.pool.Stop(std::max(deadline, Clock::now() + std::chrono::milliseconds(100)));
  s.ioc.stop();
  return drained;
}

}  // namespace gatewarden::httpd
