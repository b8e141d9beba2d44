#pragma once
// One run for concurrent callers of the same work.
//
//   util::SingleFlight<Snapshot> snapshots;
//   std::shared_ptr<const Snapshot> s =
//       snapshots.Do(r.ctx, key, [&](const util::Context& run) { return collect(cfg, run); });
//
// Callers that ask for the same key while a run for it is under way wait for
// that run's result instead of starting their own; every one of them gets the
// same result (or the same exception). Nothing is kept: once the run has
// ended the key is free, and the next caller starts a new run.
//
// The run goes on a thread of its own, bound to a context of its own that
// carries the first caller's deadline. A caller whose context ends (its
// client left, its deadline passed) stops waiting and gets nullptr; the run
// goes on while anyone still waits for it, and its context is cancelled when
// its last waiter leaves. That last waiter returns once the cancelled run has
// wound down, so no run outlives all of its callers. A run whose context has
// already ended (cut by its deadline, or cancelled) takes no new waiters: a
// caller arriving then starts a fresh run.
//
// fn must own or outlive what it touches for as long as any caller of the key
// waits: it runs on another thread, and the caller that started it may leave
// first.
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/util/context.hpp"

namespace gatewarden::util {

template <class Result>
class SingleFlight {
 public:
  using Ptr = std::shared_ptr<const Result>;

  // How often a waiter looks at its own context while the run goes on.
  static constexpr std::chrono::milliseconds kWaiterCheck{10};

  SingleFlight() : impl_(std::make_shared<Impl>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The result of fn(runContext) for key, shared with every concurrent
  // caller of the same key; nullptr when ctx ended before the result was
  // there (at once when it has ended already). An exception thrown by fn
  // reaches every caller that waited for it.
  template <class Fn>
  Ptr Do(const Context& ctx, const std::string& key, Fn&& fn) {
    static_assert(std::is_convertible_v<std::invoke_result_t<Fn&, const Context&>, Result>,
                  "fn(const Context&) must give the result");
    if (ctx.Done()) return nullptr;
    std::unique_lock<std::mutex> lock(impl_->mu);
    std::shared_ptr<Flight> f;
    auto it = impl_->flights.find(key);
    if (it != impl_->flights.end() && !it->second->run.Done()) {
      f = it->second;
      ++f->waiters;
    } else {
      f = std::make_shared<Flight>(runContext(ctx));
      f->waiters = 1;
      impl_->flights[key] = f;  // a cut run still ending keeps only its own waiters
      ++impl_->started;
      start(lock, key, f, std::forward<Fn>(fn));
    }
    return wait(lock, ctx, key, f);
  }

  // Runs started so far (one per flight, however many callers shared it).
  std::size_t Started() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->started;
  }

  // Keys with a run under way.
  std::size_t InFlight() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->flights.size();
  }

  // Callers waiting for the run of key under way (0: none under way).
  std::size_t Waiters(const std::string& key) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->flights.find(key);
    return it == impl_->flights.end() ? 0 : it->second->waiters;
  }

  // Callers that come after this start runs of their own: what is under way
  // finishes for those already waiting. For after a change that a run begun
  // earlier might not see.
  void Forget() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->flights.clear();
  }

 private:
  struct Flight {
    explicit Flight(Context c) : run(std::move(c)) {}
    Context run;                  // the run's own context
    std::size_t waiters = 0;      // callers waiting for the result
    bool done = false;            // result or error is set
    Ptr result;
    std::exception_ptr error;
    std::thread thread;           // joined by the last waiter to leave
    std::condition_variable cv;   // done, under Impl::mu
  };

  struct Impl {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<Flight>> flights;  // runs under way, by key
    std::size_t started = 0;
  };

  // Not cancelled by any caller, with the first caller's deadline.
  static Context runContext(const Context& ctx) {
    if (auto left = ctx.Remaining()) return Context::Background().WithTimeout(*left);
    return Context::Background().WithCancel();
  }

  // Records the end of f's run and frees its key.
  static void finish(Impl& impl, const std::string& key, const std::shared_ptr<Flight>& f, Ptr result,
                     std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(impl.mu);
    f->result = std::move(result);
    f->error = std::move(error);
    f->done = true;
    auto it = impl.flights.find(key);
    if (it != impl.flights.end() && it->second == f) impl.flights.erase(it);
    f->cv.notify_all();
  }

  template <class Fn>
  static void execute(Impl& impl, const std::string& key, const std::shared_ptr<Flight>& f, Fn& fn) {
    Ptr result;
    std::exception_ptr error;
    try {
      result = std::make_shared<const Result>(fn(f->run));
    } catch (...) {
      error = std::current_exception();
    }
    finish(impl, key, f, std::move(result), std::move(error));
  }

  // Starts f's run on a thread of its own; where no thread can be had, the
  // caller runs it itself (others may still join it).
  template <class Fn>
  void start(std::unique_lock<std::mutex>& lock, const std::string& key, const std::shared_ptr<Flight>& f, Fn&& fn) {
    // Held by pointer so that a thread that cannot be started leaves it whole.
    auto task = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(fn));
    try {
      f->thread = std::thread([impl = impl_, key, f, task] { execute(*impl, key, f, *task); });
    } catch (const std::system_error&) {
      lock.unlock();
      execute(*impl_, key, f, *task);
      lock.lock();
    }
  }

  Ptr wait(std::unique_lock<std::mutex>& lock, const Context& ctx, const std::string& key,
           const std::shared_ptr<Flight>& f) {
    bool left = false;
    while (!f->done) {
      if (ctx.Done()) {
        left = true;
        break;
      }
      f->cv.wait_for(lock, kWaiterCheck);
    }
    --f->waiters;
    if (left && f->waiters == 0 && !f->done) {
      // Nobody waits any more: the run is stopped, and no later caller joins it.
      f->run.Cancel();
      auto it = impl_->flights.find(key);
      if (it != impl_->flights.end() && it->second == f) impl_->flights.erase(it);
      f->cv.wait(lock, [&] { return f->done; });
    }
    std::thread ended;
    if (f->waiters == 0 && f->done) ended = std::move(f->thread);
    lock.unlock();
    if (ended.joinable()) ended.join();
    if (left) return nullptr;
    if (f->error) std::rethrow_exception(f->error);
    return f->result;
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace gatewarden::util
