/*
 * Builds contexts as chains of shared State nodes. Each child links to its parent, so Err walks up
 * the chain looking for any set cancel flag, while the deadline is copied into each child and can
 * only be shortened there. Cancel sets a single flag, and every descendant sees it through its
 * parent link.
 */
#include "internal/util/context.hpp"

namespace gatewarden::util {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(Duration d) const {
  Context c = WithCancel();
  auto dl = Clock::now() + d;
  // A timeout that ends after the inherited deadline leaves that deadline unchanged.
  if (!c.state_->deadline || dl < *c.state_->deadline) c.state_->deadline = dl;
  return c;
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }


bool Context::Done() const { return !Err().empty(); }

std::string Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return "context canceled";
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return "context deadline exceeded";
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  if (left < Duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

}  // namespace gatewarden::util
