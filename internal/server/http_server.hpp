#pragma once
// The HTTP/1.1 server: network I/O on a few threads, handlers on the worker
// pool, a 5 s limit on reading a request's header and no other time limit.
#include <chrono>
#include <memory>
#include <string>

#include "internal/server/router.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::server {

class HttpServer {
 public:
  HttpServer(std::string listen, const Router& router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and serves until Shutdown. Returns the error that stopped it
  // ("listen tcp ...: bind: address already in use"), or nullopt after Shutdown.
  util::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for running requests
  // to finish, giving up after limit.
  void Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gatewarden::server
