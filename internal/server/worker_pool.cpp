/*
 * Submit queues a task and starts a detached worker when queued tasks outnumber idle workers and
 * total_ is below max_; otherwise it wakes one waiting worker. A worker runs tasks with m_
 * released and exits after 30 idle seconds while more than keep_ workers remain.
 */
#include "internal/server/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace gatewarden::server {

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(m_);
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && total_ < max_) {
    ++total_;
    std::thread([this] { loop(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::loop() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !queue_.empty(); });
    --idle_;
    if (got) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      // The task and its captures are destroyed before m_ is retaken, so their destructors never
      // run under the lock.
      task = nullptr;
      lk.lock();
      continue;
    }
    if (total_ > keep_) {
      --total_;
      return;
    }
  }
}

}  // namespace gatewarden::server
