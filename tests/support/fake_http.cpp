/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds an ephemeral port and starts an
 * accept thread, which starts one thread per connection running serveConnection. Each connection
 * thread parses request heads, records and counts every request by path, copies the matching
 * canned answer under mu_ and writes it, with optional delays, repetition or an early close. mu_
 * guards the answers, records, open descriptors and thread list. stopping_ and stopCv_ let Stop
 * cut short polls, sleeps and sends so every thread can be joined.
 */
#include "tests/support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gatewarden::testsupport {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts leading spaces and tabs and trailing spaces, tabs and CR, so " gzip \r" becomes "gzip".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status without a listed phrase is still sent, with the phrase "Status".
    default: return "Status";
  }
}

// Sends all bytes; false when the peer is gone or the server stops.
bool sendAll(int fd, const char* p, size_t n, const std::atomic<bool>& stopping) {
  while (n > 0) {
    // Checked before each write, so a stop ends a long body between writes.
    if (stopping.load()) return false;
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    // Compares lowercased names and returns the first match, so a repeated header gives its first
    // value.
    if (lower(k) == want) return v;
  }
  return {};
}

FakeHttpServer::FakeHttpServer() {
  default_.status = 404;
  default_.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  default_.body = "404 page not found\n";

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("fake http: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    int e = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("fake http: bind/listen: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after port_ is set, so port() is valid as soon as the constructor
  // returns.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeHttpServer::url(const std::string& target) const { return baseURL() + target; }

void FakeHttpServer::Set(const std::string& path, CannedAnswer answer) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(answer);
}

void FakeHttpServer::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  answers_.erase(path);
}

void FakeHttpServer::SetDefault(CannedAnswer answer) {
  std::lock_guard lk(mu_);
  default_ = std::move(answer);
}

int FakeHttpServer::Count(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int FakeHttpServer::TotalCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(requests_.size());
}

int FakeHttpServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeHttpServer::Stop() {
  // exchange lets only the first caller run the shutdown; later calls, including the destructor
  // after an explicit Stop, return at once.
  if (stopping_.exchange(true)) {
    // Already stopping or stopped; the first caller does the joining.
    return;
  }
  {
    std::lock_guard lk(mu_);
    // shutdown rather than close wakes threads blocked in poll or recv on these sockets while
    // their descriptors stay valid; each connection thread closes its own.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes any sleepFor waiting out a header or chunk delay.
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The accept loop polls with a 100 ms timeout, so it sees stopping_ within about that time.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taken only after the accept thread has ended, so no connection thread can be added after
    // this swap.
    threads.swap(connThreads_);
    // Connections that arrived between the first shutdown pass and the end
    // of the accept loop.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined outside mu_ because each connection thread takes mu_ to close its descriptor on the way
  // out.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

bool FakeHttpServer::sleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_.load();
  std::unique_lock lk(mu_);
  // wait_for with a predicate returns true when stopping_ became true, so the result is negated:
  // true means the full delay passed.
  return !stopCv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void FakeHttpServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd pfd{listenFd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Rechecked under mu_ so no connection thread starts once Stop has begun; a descriptor added
    // just before is caught by Stop's second shutdown pass.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    ++connections_;
    openFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void FakeHttpServer::serveConnection(int fd) {
  std::string buf;
  char tmp[16384];

  // Reads until buf holds n bytes or the header end; false on EOF/stop.
  auto readMore = [&]() -> bool {
    while (!stopping_.load()) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, 100);
      // EINTR is treated like a timeout and retried; any other poll error ends the connection.
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      // Returns after one successful recv; callers loop until buf holds what they need.
      return true;
    }
    return false;
  };

  bool keep = true;
  while (keep && !stopping_.load()) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head that grows past 1 MiB (1 << 20 bytes) without a blank line ends the connection.
      if (buf.size() > (1 << 20) || !readMore()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    RecordedRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    // A request line without two spaces ends the connection without an answer and is not recorded.
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = first.substr(sp2 + 1);
    // For example "/status?x=1" gives the path "/status"; answers and counts are keyed by this
    // path.
    req.path = req.target.substr(0, req.target.find('?'));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      // Lines without a colon are skipped; names keep their case and values are trimmed.
      if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = e + 2;
    }
    // Discard a request body with a declared length.
    size_t bodyLen = 0;
    try {
      std::string cl = req.header("Content-Length");
      if (!cl.empty()) bodyLen = std::stoul(cl);
    } catch (...) {
      // A Content-Length that stoul cannot parse closes the connection without recording or
      // answering the request.
      break;
    }
    while (buf.size() < bodyLen) {
      if (!readMore()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;
    // Only the declared body is removed; later bytes stay in buf as the start of the next
    // pipelined request.
    buf.erase(0, bodyLen);

    std::string conn = lower(req.header("Connection"));
    // The whole lowercased Connection value is compared: HTTP/1.1 stays open unless it is exactly
    // "close", and any other version stays open only when it is exactly "keep-alive".
    bool clientKeep = version == "HTTP/1.1" ? conn != "close" : conn == "keep-alive";

    CannedAnswer a;
    {
      std::lock_guard lk(mu_);
      ++counts_[req.path];
      requests_.push_back(req);
      auto it = answers_.find(req.path);
      a = it != answers_.end() ? it->second : default_;
    }

    if (!sleepFor(a.headerDelay)) break;
    if (a.closeWithoutAnswer) break;

    // Without Content-Length the client can find the end only by the close, so such a connection
    // is never kept.
    keep = clientKeep && !a.noContentLength;
    // For example, a 1000-byte body with repeat 200 declares 200000 bytes.
    size_t total = a.repeat > 0 ? a.body.size() * a.repeat : a.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : a.headers) {
      if (lower(k) == "content-length") hasLength = true;
      out += k + ": " + v + "\r\n";
    }
    if (!hasLength && !a.noContentLength) out += "Content-Length: " + std::to_string(total) + "\r\n";
    out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!sendAll(fd, out.data(), out.size(), stopping_)) break;

    bool ok = true;
    // HEAD answers carry the headers, including the computed length, but no body.
    if (req.method != "HEAD" && total > 0) {
      size_t reps = a.repeat > 0 ? a.repeat : 1;
      if (a.chunkDelay.count() > 0) {
        // Slow body: pieces of chunkSize across the (possibly repeated) body.
        size_t piece = std::max<size_t>(1, a.chunkSize);
        size_t sent = 0;
        bool firstPiece = true;
        while (ok && sent < total) {
          // There is no wait before the first piece; a stop during a wait ends the connection.
          if (!firstPiece && !sleepFor(a.chunkDelay)) {
            ok = false;
            break;
          }
          firstPiece = false;
          size_t n = std::min(piece, total - sent);
          std::string chunk;
          chunk.reserve(n);
          while (chunk.size() < n) {
            // Pieces may cross copies of the body: with body "abc", repeat 4 and chunkSize 5, the
            // pieces are "abcab", "cabca" and "bc", and the second starts at offset 5 % 3 = 2.
            size_t off = (sent + chunk.size()) % a.body.size();
            size_t take = std::min(n - chunk.size(), a.body.size() - off);
            chunk.append(a.body, off, take);
          }
          ok = sendAll(fd, chunk.data(), chunk.size(), stopping_);
          sent += n;
        }
      } else if (reps == 1) {
        ok = sendAll(fd, a.body.data(), a.body.size(), stopping_);
      } else {
        // Repeated body: send whole copies in blocks of about 64 KiB.
        size_t perBlock = std::max<size_t>(1, (64 * 1024) / a.body.size());
        std::string block;
        block.reserve(perBlock * a.body.size());
        for (size_t i = 0; i < perBlock; ++i) block += a.body;
        for (size_t left = reps; ok && left > 0;) {
          size_t n = std::min(left, perBlock);
          ok = sendAll(fd, block.data(), n * a.body.size(), stopping_);
          left -= n;
        }
      }
    }
    if (!ok) break;
  }

  // The descriptor is closed and dropped from openFds_ under mu_, so Stop never shuts down a
  // number that has already been closed and possibly reused.
  std::lock_guard lk(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace gatewarden::testsupport
