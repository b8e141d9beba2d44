#pragma once
// The HTTP/1.1 server: network I/O on a few threads, handlers on the worker
// pool. Limits: a request's head must arrive within 5 s of its first byte
// (of the connection, for the first request) and its body within 5 s of
// the head; an idle keep-alive connection may wait. Open connections are
// capped (beyond the cap new ones wait in the listen backlog while idle
// keep-alive connections are closed to make room), handler threads are
// capped (beyond the cap requests queue), and a failing accept (out of
// descriptors) backs off instead of spinning.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/httpd/service.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::httpd {

struct ServerLimits {
  // Open client connections; 0 derives it from the descriptor limit.
  std::size_t maxConnections = 0;
  // Threads running handlers at once.
  std::size_t maxWorkers = 64;
  // How long a read request's context lives before its collectors are cut
  // (the handler then answers with what it has); zero: no limit. Requests
  // that change state (POST: the engine mode switch) are not bounded by it,
  // so a switch is never cut between writing the overlay and nginx's reload.
  std::chrono::nanoseconds requestTimeout{0};
  // Bytes of answers written and not yet taken by their clients, across all
  // connections. An answer of kLargeAnswerBytes or more that would go over
  // it is refused with 503 and Retry-After instead; smaller ones always go.
  // Zero: no budget.
  std::size_t maxPendingAnswerBytes = 0;
};

// Answers from this size on count as large for the pending-answer budget.
inline constexpr std::size_t kLargeAnswerBytes = 64 << 10;

// The connection cap for a descriptor limit: room is kept for files,
// pipes to child processes and outbound fetches.
std::size_t connectionCapFor(std::size_t descriptorLimit);

// Raises the soft descriptor limit to the hard one, so the connection cap
// is not held to the small default, and returns the limit now in force.
std::size_t raiseDescriptorLimit();

class HttpServer {
 public:
  // service must outlive the server.
  HttpServer(std::string listen, const Service& service, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and serves until Shutdown. Returns the error that stopped it
  // ("listen tcp ...: bind: address already in use"), or nullopt after Shutdown.
  util::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for running requests
  // to finish. Shortly before limit runs out, every running request's
  // context is cancelled (its child processes and fetches end); at limit the
  // network threads stop. True when every handler had ended by then; false
  // when one is still running (the caller should end the process without
  // destroying the server).
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gatewarden::httpd
