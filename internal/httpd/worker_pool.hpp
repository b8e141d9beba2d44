#pragma once
// Threads that run request handlers off the network threads. The pool grows
// whenever every worker is busy, up to a cap; beyond it requests wait in
// order. Idle workers beyond a few retire after a while. Every thread the
// pool starts is owned and joined: by the pool when it retires, by Stop at
// shutdown.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace gatewarden::httpd {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep = 4, size_t max = 64) : keep_(keep), max_(max) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. Tasks must not throw; one that does is contained here.
  // After Stop, tasks are dropped.
  void Submit(std::function<void()> task);

  // Runs what is queued, then ends every worker. True when all have ended
  // and been joined before the deadline; false leaves the stragglers
  // running (the process is about to end).
  bool Stop(std::chrono::steady_clock::time_point deadline);

  size_t Threads() const;

 private:
  void loop();
  void reapLocked();

  mutable std::mutex m_;
  std::condition_variable cv_;      // work or stop for workers
  std::condition_variable doneCv_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // retired, to be joined
  size_t idle_ = 0;
  size_t live_ = 0;  // workers in loop()
  bool stopping_ = false;
  const size_t keep_;
  const size_t max_;
};

}  // namespace gatewarden::httpd
