// The listening socket: binding the listen address, accepting within the
// connection cap (backing off when the system is out of descriptors) and
// the set of open connections.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/httpd/server_impl.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::httpd {

namespace {

// The kernel's send buffer per client connection (Linux doubles it).
constexpr int kSendBufferBytes = 256 << 10;

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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

}  // namespace gatewarden::httpd
