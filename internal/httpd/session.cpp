// One client connection: reading requests within their limits, handing
// them to the service, writing the answers and closing gracefully.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "internal/httpd/server_impl.hpp"
#include "internal/httpd/write_json.hpp"

namespace gatewarden::httpd {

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
// Pipelined bytes read while a handler runs, at most.
constexpr size_t kMaxPipelined = kMaxHeaderBytes + kMaxBodyBytes;

}  // namespace

void HttpServer::Impl::Session::start() {
  asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->guard([&] { self->waitForRequest(); }); });
}

void HttpServer::Impl::Session::finishRequest() {
  if (!inRequest) return;
  inRequest = false;
  if (--srv.running == 0) srv.trimWhenQuiet();
}

void HttpServer::Impl::Session::close() {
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

void HttpServer::Impl::Session::waitForRequest() {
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

void HttpServer::Impl::Session::readHeader() {
  parser.emplace();
  stream.expires_after(kReadHeaderLimit);
  http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->guard([&] { self->onHeader(ec); });
  });
}

void HttpServer::Impl::Session::onHeader(beast::error_code ec) {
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

void HttpServer::Impl::Session::readBody() {
  http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->guard([&] { self->onRequest(ec); });
  });
}

void HttpServer::Impl::Session::failRead(beast::error_code ec) {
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
void HttpServer::Impl::Session::replyPlain(http::status status, const std::string& text) {
  Response w;
  w.status = static_cast<int>(status);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = text;
  head = false;
  write(w, false, 11);
}

void HttpServer::Impl::Session::onRequest(beast::error_code ec) {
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
void HttpServer::Impl::Session::serve(const Service& service, const Request& req, Response& w) {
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
void HttpServer::Impl::Session::watchDisconnect() {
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

void HttpServer::Impl::Session::write(Response& w, bool keepAlive, unsigned version) {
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

void HttpServer::Impl::Session::lingerClose() {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  stream.expires_after(kLingerLimit);
  drain(0);
}

void HttpServer::Impl::Session::drain(size_t total) {
  if (total > kLingerBytes) return close();
  buffer.clear();
  stream.async_read_some(buffer.prepare(16384), [self = shared_from_this(), total](beast::error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      self->drain(total + n);
    });
  });
}

}  // namespace gatewarden::httpd
