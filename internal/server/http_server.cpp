/*
 * Runs an HTTP/1.1 server on Boost.Beast. Impl binds the listen address, accepts connections onto
 * strands and keeps every live Session in a mutex-guarded set. Each Session loops through
 * waitForRequest, readHeader, onHeader, onRequest and write, and only the header read has a time
 * limit. Quick routes are answered on the I/O thread; other requests run on the worker pool, which
 * posts its result back to the session's executor. Shutdown uses the shared shuttingDown flag and
 * running counter to close the acceptor, close idle sessions again and again, and wait for
 * in-flight requests before stopping the io_context.
 */
#include "internal/server/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/server/worker_pool.hpp"

namespace gatewarden::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Only the header read is timed; onHeader clears the timer, so the body read and the handler run
// without a limit.
constexpr auto kReadHeaderLimit = std::chrono::seconds(5);
// The header cap is 1 MiB plus 4096 bytes. Going over it makes the parser fail with header_limit,
// which failRead answers with 431.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// A body over 1048576 bytes fails with body_limit and is answered with 413.
constexpr uint64_t kMaxBodyBytes = 1 << 20;

// Lowercases only the first character, which turns system error messages into the error-text form,
// e.g. "Address already in use" becomes "address already in use".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Lowercases every byte; onRequest stores header names in this form.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats the current time as an HTTP date for the Date header. gmtime_r keeps it in UTC and can
// be called from several I/O threads at once.
std::string httpNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Decodes the request target into path and query; false when it is not a
// valid origin-form (or absolute-form) target.
bool decodeTarget(const std::string& target, Request& req) {
  // Origin-form (a path with an optional query) is tried first. A full URI with scheme and host is
  // the fallback, and only its path and query are kept.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    auto abs = boost::urls::parse_absolute_uri(target);
    if (!abs) return false;
    req.path = abs->path();
    // A key without '=' gets an empty value, so "?recent" and "?recent=" read the same. Duplicate
    // keys stay as separate pairs, in order.
    for (auto p : abs->params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
    return true;
  }
  req.path = parsed->path();
  for (auto p : parsed->params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  return true;
}

}  // namespace

// Shared server state. It is held by shared_ptr so that async callbacks and the acceptor close
// posted by Shutdown can keep it alive.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::string l, const Router& r) : listen(std::move(l)), router(r), acceptor(ioc) {}

  std::string listen;
  // This is a borrowed reference, so the Router must outlive the server.
  const Router& router;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  WorkerPool pool;
  // Set by Shutdown from another thread. Sessions check it before reading another request and
  // before keeping a connection alive.
  std::atomic<bool> shuttingDown{false};
  // Incremented in onRequest once the request is read, and decremented when its write completes;
  // Shutdown waits for it to reach zero.
  std::atomic<int> running{0};  // requests read and not yet fully answered

  struct Session;
  std::mutex sessionsMu;
  // Holds a reference to every open session so closeIdle can reach them. A session removes itself
  // in close, which drops the set's reference.
  std::set<std::shared_ptr<Session>> sessions;

  util::Error bind();
  void accept();
  void closeIdle();
};

// One connection. Its socket runs on the strand made in accept, and every callback below is bound
// to that executor, so the flags are touched one step at a time.
struct HttpServer::Impl::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, Impl& srv) : stream(std::move(s)), srv(srv) {}

  beast::tcp_stream stream;
  Impl& srv;
  beast::flat_buffer buffer;
  // Recreated for each request in readHeader, because a Beast request_parser parses only one
  // message.
  std::optional<http::request_parser<http::string_body>> parser;
  // The first read on a new connection goes straight to readHeader instead of waiting for the
  // socket to become readable.
  bool first = true;
  bool idle = true;      // waiting for a request to begin
  bool handling = false;  // a handler runs for this connection
  bool head = false;      // the answer carries headers only
  // A cancellable context per request, passed to the handler through Request::ctx. write checks it
  // to decide whether to keep the connection.
  util::Context ctx = util::Context::Background();

  // Runs the first step on the socket's strand executor rather than on the accept callback's.
  void start() { asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->waitForRequest(); }); }

  // Errors are ignored so close can run on a socket that is already closed. Erasing the session
  // from the set drops the server's reference, and the session ends once pending callbacks release
  // theirs.
  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    std::lock_guard lk(srv.sessionsMu);
    srv.sessions.erase(shared_from_this());
  }

  // idle marks the gap between requests, which is the only time closeIdle closes the connection.
  void waitForRequest() {
    idle = true;
    if (srv.shuttingDown) return close();
    // A fresh connection, or pipelined bytes already in the buffer, goes straight to a timed
    // header read.
    if (first || buffer.size() > 0) {
      first = false;
      return readHeader();
    }
    // An idle keep-alive connection may wait as long as it likes; the header
    // limit starts once the next request begins to arrive.
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      // The error case includes cancellation by close. During shutdown the connection is dropped
      // instead of reading another request.
      if (ec || self->srv.shuttingDown) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    // A new parser for each request; its limits must be set before the first read.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser->body_limit(kMaxBodyBytes);
    // The whole header must arrive within 5 s. On expiry the read fails with timeout, and failRead
    // closes the connection without an answer.
    stream.expires_after(kReadHeaderLimit);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // Once the header is in, the session is no longer idle and the timer is cleared, so the body
  // read has no time limit.
  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    idle = false;
    stream.expires_never();
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  // Connection-level failures (peer closed, timeout, cancellation, bad socket) close without an
  // answer. Parser failures get a plain-text status and then close.
  void failRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
      return close();
    }
    if (ec == http::error::header_limit) return replyPlain(http::status::request_header_fields_too_large,
                                                          "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return replyPlain(http::status::payload_too_large, "413 Request Entity Too Large");
    replyPlain(http::status::bad_request, "400 Bad Request");
  }

  // Answers a request the server itself refuses, then closes.
  void replyPlain(http::status status, const std::string& text) {
    // In Beast's numbering, 11 means HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    // The refusal write has its own 5 s bound, so a client that never reads cannot hold the
    // session open.
    stream.expires_after(std::chrono::seconds(5));
    // res is captured so the message lives until the write ends. The connection closes whether or
    // not the write succeeded.
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->close(); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return failRead(ec);
    auto& msg = parser->get();
    // HTTP/1.1 requires Host, while HTTP/1.0 requests pass without it.
    if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
      return replyPlain(http::status::bad_request, "400 Bad Request: missing required Host header");
    }
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!decodeTarget(req->target, *req)) return replyPlain(http::status::bad_request, "400 Bad Request");
    for (const auto& f : msg) req->headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
    req->body = std::move(msg.body());
    // keepAlive is forced to false for HEAD, so a HEAD request always ends its connection.
    bool keepAlive = msg.keep_alive() && msg.method() != http::verb::head;
    unsigned version = msg.version();
    head = msg.method() == http::verb::head;

    // Each request gets a new cancellable context, and the previous request's context is replaced.
    ctx = util::Context::Background().WithCancel();
    req->ctx = ctx;
    // The request counts from here until its write completes, so Shutdown waits for it.
    srv.running++;
    // Quick resolves the route again; when it returns true, Serve runs synchronously on this
    // strand and the answer is written at once.
    if (srv.router.Quick(*req)) {
      // Answers that cannot block are made right here, saving two thread
      // hand-offs; everything else runs on a worker.
      Response w;
      srv.router.Serve(*req, w);
      return write(w, keepAlive, version);
    }
    // handling tells the disconnect watch and write that a worker still owns this request.
    handling = true;
    watchDisconnect();

    auto self = shared_from_this();
    // The task captures self and req so both outlive the worker run. The session's stream is only
    // touched again after the post back to its executor.
    srv.pool.Submit([self, req, keepAlive, version] {
      auto w = std::make_shared<Response>();
      self->srv.router.Serve(*req, *w);
      // The dispose holder is moved out before w is posted, so whatever it keeps alive is released
      // on the worker thread, not the I/O thread.
      std::shared_ptr<const void> dispose = std::move(w->dispose);
      asio::post(self->stream.get_executor(), [self, w, keepAlive, version] { self->write(*w, keepAlive, version); });
      dispose.reset();  // freed here while the answer is being sent
    });
  }

  // While a handler runs, a readable socket with nothing to read means the
  // client went away: cancel the request's context.
  void watchDisconnect() {
    if (buffer.size() > 0) return;  // pipelined bytes are already here
    // The wake-up is checked with a non-blocking peek. recv returning 0 means an orderly close,
    // and an error other than would-block means a broken socket; either one cancels ctx. Data that
    // is really there is left unread.
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->handling) return;
      char c;
      ssize_t n = ::recv(self->stream.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) self->ctx.Cancel();
    });
  }

  void write(Response& w, bool keepAlive, unsigned version) {
    // Both quick and worker answers arrive here on the session executor; handling is true only for
    // worker answers.
    if (handling) {
      handling = false;
      beast::error_code ignored;
      stream.socket().cancel(ignored);  // ends the disconnect watch
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(w.status));
    // Handler headers are inserted as given, so repeated names stay repeated. Date is then set,
    // replacing any Date the handler wrote.
    for (const auto& [k, v] : w.headers) res->insert(k, v);
    res->set(http::field::date, httpNow());
    res->body() = std::move(w.body);
    // The connection is kept only if the client asked for it, the server is not shutting down and
    // no disconnect cancelled the request's context.
    bool keep = keepAlive && !srv.shuttingDown && !ctx.Done();
    res->keep_alive(keep);
    res->prepare_payload();
    // For HEAD the body is built only to measure it and is then dropped. For example, a 1200-byte
    // body sends Content-Length: 1200 and no body bytes.
    if (head) {
      auto n = res->body().size();
      res->body().clear();
      res->content_length(n);
    }
    http::async_write(stream, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      // The request stops counting once its write finishes, whether or not the write succeeded.
      self->srv.running--;
      if (ec || !keep) return self->close();
      self->waitForRequest();
    });
  }
};

// Resolves listen to endpoints and binds the first one that works. Failures come back as text in
// the "listen tcp ADDR: ..." form.
util::Error HttpServer::Impl::bind() {
  // host:port, with an empty host (or address) meaning every interface.
  std::string addr = listen.empty() ? ":80" : listen;
  // rfind takes the last colon, so a bracketed IPv6 host such as "[::1]:8080" splits into "[::1]"
  // and "8080".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return "listen tcp: address " + addr + ": missing port in address";
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  // Brackets around an IPv6 literal are stripped before resolving.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // An empty host means every interface: a dual-stack IPv6 socket is tried first and IPv4 second,
  // on the same port. An empty port means 0.
  if (host.empty()) {
    unsigned long p = 0;
    try {
      // stoul skips leading whitespace and stops at the first non-digit, so "80x" gives 80. A port
      // with no leading digits throws and gives the unknown-port error.
      p = std::stoul(port.empty() ? "0" : port);
    } catch (...) {
      return "listen tcp " + addr + ": unknown port";
    }
    // Values above 65535 are refused here. For example, "-1" parses as a huge unsigned value and
    // ends up on this line.
    if (p > 65535) return "listen tcp: address " + port + ": invalid port";
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
    if (ec) return "listen tcp " + addr + ": " + lowerFirst(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string lastErr = "no address";
  for (const auto& ep : endpoints) {
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) {
      lastErr = "socket: " + lowerFirst(ec.message());
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    // Clearing v6_only lets the single wildcard IPv6 socket accept IPv4 connections as well.
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      lastErr = "bind: " + lowerFirst(ec.message());
      // For the wildcard address, an IPv6 bind failure other than address-in-use falls through to
      // the IPv4 endpoint. Any other bind failure is final.
      if (host.empty() && ep.protocol() == tcp::v6() && ec != asio::error::address_in_use) continue;
      return "listen tcp " + addr + ": " + lastErr;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + addr + ": listen: " + lowerFirst(ec.message());
    // The member is replaced only by a fully listening acceptor, so a failure leaves the member
    // unopened.
    acceptor = std::move(a);
    return std::nullopt;
  }
  // Reached when no endpoint could be opened and bound, or when there were no endpoints; lastErr
  // keeps the last failure.
  return "listen tcp " + addr + ": " + lastErr;
}

// Each accepted socket gets its own strand, so sessions run in parallel across I/O threads while
// each session's steps stay serialized.
void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    // Once Shutdown closes the acceptor, the loop ends because it no longer re-arms. Other accept
    // errors skip that socket and keep accepting.
    if (self->shuttingDown || !self->acceptor.is_open()) return;
    if (!ec) {
      // Nagle's algorithm is turned off so small responses go out at once.
      s.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(s), *self);
      {
        std::lock_guard lk(self->sessionsMu);
        self->sessions.insert(session);
      }
      session->start();
    }
    self->accept();
  });
}

// Copies the set under the lock, then checks idle on each session's own executor, where idle is
// written. Sessions in the middle of a request are left alone.
void HttpServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(sessionsMu);
    all.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : all) {
    asio::dispatch(s->stream.get_executor(), [s] {
      if (s->idle) s->close();
    });
  }
}

HttpServer::HttpServer(std::string listen, const Router& router)
    : impl_(std::make_shared<Impl>(std::move(listen), router)) {}

HttpServer::~HttpServer() = default;

util::Error HttpServer::ListenAndServe() {
  if (auto err = impl_->bind()) return err;
  impl_->accept();
  // The work guard keeps run() from returning while nothing is pending, so run() returns only
  // through ioc.stop() in Shutdown.
  auto work = asio::make_work_guard(impl_->ioc);
  // Runs at least two threads in total: n-1 extra threads plus the calling thread all run the
  // io_context.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  return std::nullopt;
}

// Called from another thread while ListenAndServe blocks. Stopping the io_context at the end makes
// ListenAndServe return.
void HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  impl_->shuttingDown = true;
  // The acceptor is closed from within the io_context rather than from this thread, because Asio
  // objects are not safe to share across threads.
  asio::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // Polls every 10 ms, so keep-alive connections that went idle since the last pass are closed as
  // well, until no request is running or the deadline passes.
  while (std::chrono::steady_clock::now() < deadline) {
    impl_->closeIdle();
    if (impl_->running.load() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Any request still running at the deadline is abandoned when the io_context stops.
  impl_->ioc.stop();
}

}  // namespace gatewarden::server
