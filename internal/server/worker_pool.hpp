#pragma once
// Threads that run request handlers off the network threads. The pool grows
// whenever every worker is busy, so a slow handler never holds up another
// request; idle workers beyond a few retire after a while.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace gatewarden::server {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep = 4, size_t max = 4096) : keep_(keep), max_(max) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t total_ = 0;
  const size_t keep_;
  const size_t max_;
};

}  // namespace gatewarden::server
