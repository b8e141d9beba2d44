#pragma once
// Request context: a cancellation flag plus an optional deadline. Children
// inherit their parent's cancellation and may only shorten its deadline.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace gatewarden::util {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled on its own (cancelling it leaves the parent alone).
  Context WithCancel() const;
  // A child whose deadline is now + d, or the parent's if that comes first.
  Context WithTimeout(Duration d) const;

  // Cancels this context and every child made from it.
  void Cancel() const;

  // True once cancelled (here or in an ancestor) or past the deadline.
  bool Done() const;
  // "context canceled", "context deadline exceeded", or empty while live.
  std::string Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past; nullopt without one).
  std::optional<Duration> Remaining() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace gatewarden::util
