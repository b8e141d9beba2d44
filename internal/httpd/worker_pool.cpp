#include "internal/httpd/worker_pool.hpp"

namespace gatewarden::httpd {

WorkerPool::~WorkerPool() {
  if (Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5))) return;
  // Workers still inside a task: the process is ending; leave them be.
  std::lock_guard lk(m_);
  for (auto& [id, t] : threads_) t.detach();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(m_);
  return live_;
}

void WorkerPool::reapLocked() {
  for (auto& t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(m_);
  if (stopping_) return;
  reapLocked();
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && live_ < max_) {
    ++live_;
    try {
      std::thread t([this] { loop(); });
      auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (...) {
      --live_;  // no thread to be had: the task waits for a running worker
      if (live_ == 0) throw;
    }
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::loop() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        task();
      } catch (...) {
        // The task owns its error handling; nothing may end the worker.
      }
      task = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_ || (!got && live_ > keep_)) break;
  }
  --live_;
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  doneCv_.notify_all();
}

bool WorkerPool::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(m_);
  stopping_ = true;
  cv_.notify_all();
  if (!doneCv_.wait_until(lk, deadline, [this] { return live_ == 0; })) return false;
  reapLocked();
  return true;
}

}  // namespace gatewarden::httpd
