#pragma once
// A raw client connection for tests that hold many sockets open, send
// requests in pieces or watch for the server closing.
#include <string>
#include <string_view>

namespace gatewarden::testsupport {

class Conn {
 public:
  explicit Conn(int port);  // connects to 127.0.0.1:port (blocking)
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes) const;
  // Reads one answer (head and a Content-Length body); "" on time-out or close.
  std::string ReadResponse(int timeout_ms) const;
  // Waits until the server closes the connection (end of stream or reset),
  // discarding what it sends; false when it is still open at timeout_ms.
  bool ClosedByPeer(int timeout_ms) const;
  void Close();

 private:
  int fd_ = -1;
  mutable std::string pending_;  // bytes read past the last answer
};

}  // namespace gatewarden::testsupport
