/*
 * Gives tests a blocking loopback TCP client. The constructor connects once, Send writes all
 * bytes, ReadResponse cuts the incoming stream into HTTP answers, and ClosedByPeer waits for the
 * server to hang up. Bytes read past one answer are kept in pending_ and used first by the next
 * ReadResponse, so pipelined answers survive between calls.
 */
#include "tests/support/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace gatewarden::testsupport {

namespace {
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
  // Clamps to 0 because a negative poll timeout would block without limit; once the deadline has
  // passed, poll only checks readiness.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

Conn::Conn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1 instead of throwing, so callers find out through ok().
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() { Close(); }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    pending_ = std::move(o.pending_);
    o.fd_ = -1;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::Send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Conn::ReadResponse(int timeout_ms) const {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got = std::move(pending_);
  pending_.clear();
  char buf[16384];
  for (;;) {
    auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t length = 0;
      auto cl = got.find("Content-Length: ");
      // Matches only the exact spelling "Content-Length: " inside the head; 16 is its length. With
      // the blank line ending at index 40 and a length of 5, the answer is complete at 49 bytes,
      // and anything beyond that goes to pending_.
      if (cl != std::string::npos && cl < headEnd) length = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= headEnd + 4 + length) {
        pending_ = got.substr(headEnd + 4 + length);
        return got.substr(0, headEnd + 4 + length);
      }
    }
    pollfd p{fd_, POLLIN, 0};
    // The deadline covers the whole call, not each read.
    if (::poll(&p, 1, msLeft(end)) <= 0) return "";
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
}

bool Conn::ClosedByPeer(int timeout_ms) const {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(end)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Received data is dropped; only end of stream (0) or an error counts as closed.
    if (n <= 0) return true;
  }
}

}  // namespace gatewarden::testsupport
