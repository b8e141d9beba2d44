/*
 * Sizes the connection cap from the descriptor limit, runs the I/O context on several threads and
 * stops the server in stages. ListenAndServe binds and posts the first accept before running the
 * loop; Shutdown closes the acceptor on its strand, polls the sessions every 10 ms, then stops the
 * worker pool and the context.
 */
#include "internal/httpd/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "internal/httpd/server_impl.hpp"

namespace gatewarden::httpd {

std::size_t connectionCapFor(std::size_t descriptorLimit) {
  // Example: 1024 descriptors give 896; 200 give 100; 10 give 5, which the clamp raises to 8.
  std::size_t cap = descriptorLimit > 256 ? descriptorLimit - 128 : descriptorLimit / 2;
  return std::clamp<std::size_t>(cap, 8, 16384);
}

std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  // 1024 is assumed when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    // An unlimited hard limit is not copied; the soft limit is raised to at least 1<<20 instead.
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<std::size_t>(rl.rlim_cur);
}

void HttpServer::Impl::runLoop() {
  for (;;) {
    try {
      // run returns once the context is stopped or out of work; an exception only restarts the
      // loop.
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
  // At least two threads in all, the calling thread included.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([impl = impl_.get()] { impl->runLoop(); });
  impl_->runLoop();
  for (auto& t : threads) t.join();
  return std::nullopt;
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Example: a 2 s limit cancels running requests at 1.6 s (limit/5), a 10 s limit at 9 s (capped
  // at 1 s).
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
  // The pool still gets at least 100 ms when the deadline has already passed.
  bool drained = s.pool.Stop(std::max(deadline, Clock::now() + std::chrono::milliseconds(100)));
  s.ioc.stop();
  return drained;
}

}  // namespace gatewarden::httpd
