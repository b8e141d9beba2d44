/*
 * Drives SingleFlight<int> from several threads to pin down how it behaves: callers of one key
 * share a single run and its result or exception, distinct keys run at once, a caller whose
 * context ends leaves with nullptr, the last caller to leave cancels the run and returns only once
 * it has ended, and Forget lets later callers start afresh. Each run is held open by blocking on a
 * latch inside fn, and untilWaiters polls Waiters until the expected callers have joined, so every
 * check starts from a known number of waiters.
 */
#include "internal/util/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gatewarden::util {
namespace {

using namespace std::chrono_literals;

// Waits (without a time limit) until key's run has n waiters.
void untilWaiters(const SingleFlight<int>& g, const std::string& key, std::size_t n) {
  while (g.Waiters(key) != n) std::this_thread::yield();
}

// Waits until the run's context has ended; tells whether it ended by cancellation.
bool untilDone(const Context& run) {
  while (!run.Done()) std::this_thread::sleep_for(1ms);
  // The text of Err separates a cancellation from an expired deadline.
  return run.Err() == "context canceled";
}

TEST(SingleFlight, ConcurrentCallersShareOneRunAndNothingIsKept) {
  SingleFlight<int> g;
  std::atomic<int> runs{0};
  std::latch release(1);
  constexpr int kCallers = 8;
  std::vector<SingleFlight<int>::Ptr> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Only the caller that creates the flight has its fn run; the other seven only wait, which
      // is why runs ends at 1.
      got[i] = g.Do(Context::Background(), "k", [&](const Context&) {
        release.wait();
        return ++runs * 10;
      });
    });
  }
  // Without this wait the latch could open before every caller joined; a late caller would then
  // find the key freed, start a second run and get 20.
  untilWaiters(g, "k", kCallers);
  release.count_down();
  for (auto& t : callers) t.join();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(g.Started(), 1u);
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);  // one result, shared
    EXPECT_EQ(*p, 10);
  }
  // The run has ended: its key is free and the next caller runs again.
  EXPECT_EQ(g.InFlight(), 0u);
  // The finished flight was erased, so this call starts a new run: runs goes from 1 to 2, giving 2
  // * 10 = 20.
  auto again = g.Do(Context::Background(), "k", [&](const Context&) { return ++runs * 10; });
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, 20);
  EXPECT_EQ(runs.load(), 2);
}

TEST(SingleFlight, DistinctKeysRunSideBySide) {
  SingleFlight<int> g;
  std::latch bothRunning(2);  // each run waits for the other: one shared run would never get here
  auto run = [&](const std::string& key, int v) {
    return g.Do(Context::Background(), key, [&, v](const Context&) {
      bothRunning.arrive_and_wait();
      return v;
    });
  };
  SingleFlight<int>::Ptr a, b;
  std::thread ta([&] { a = run("a", 1); });
  std::thread tb([&] { b = run("b", 2); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(g.Started(), 2u);
}

TEST(SingleFlight, AnExceptionReachesEveryWaiter) {
  SingleFlight<int> g;
  std::latch release(1);
  std::atomic<int> thrown{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      try {
        // The lambda only throws, so its return type is spelled out: Do's static_assert needs fn's
        // result to convert to int.
        g.Do(Context::Background(), "k", [&](const Context&) -> int {
          release.wait();
          throw std::runtime_error("collector failed");
        });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "collector failed") ++thrown;
      }
    });
  }
  untilWaiters(g, "k", 3);
  release.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(thrown.load(), 3);
  EXPECT_EQ(g.Started(), 1u);
  EXPECT_EQ(g.InFlight(), 0u);
}

TEST(SingleFlight, AWaiterThatLeavesDoesNotStopTheRunForOthers) {
  SingleFlight<int> g;
  std::latch release(1);
  std::atomic<bool> runCancelled{false};
  Context leaving = Context::Background().WithCancel();
  // left starts non-null so that the nullptr check below shows Do really returned nullptr instead
  // of leaving the pointer untouched.
  SingleFlight<int>::Ptr left = std::make_shared<const int>(-1), stayed;
  std::thread first([&] {
    left = g.Do(leaving, "k", [&](const Context& run) {
      release.wait();
      runCancelled = run.Done();
      return 7;
    });
  });
  untilWaiters(g, "k", 1);
  // This caller joins the running flight, so its own fn never runs and stayed gets the 7 from the
  // first caller's fn.
  std::thread second([&] { stayed = g.Do(Context::Background(), "k", [](const Context&) { return -1; }); });
  untilWaiters(g, "k", 2);

  leaving.Cancel();
  first.join();  // returns while the run is still held at the latch
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(g.Waiters("k"), 1u);

  release.count_down();
  second.join();
  ASSERT_NE(stayed, nullptr);
  EXPECT_EQ(*stayed, 7);
  EXPECT_FALSE(runCancelled.load());
  EXPECT_EQ(g.Started(), 1u);
}

TEST(SingleFlight, TheLastWaiterToLeaveCancelsTheRunAndOutlivesIt) {
  SingleFlight<int> g;
  Context a = Context::Background().WithCancel();
  Context b = Context::Background().WithCancel();
  std::atomic<bool> sawCancel{false}, ended{false};
  SingleFlight<int>::Ptr ra = std::make_shared<const int>(-1), rb = std::make_shared<const int>(-1);
  std::thread ta([&] {
    ra = g.Do(a, "k", [&](const Context& run) {
      sawCancel = untilDone(run);
      ended = true;
      return 1;
    });
  });
  untilWaiters(g, "k", 1);
  std::thread tb([&] { rb = g.Do(b, "k", [](const Context&) { return 2; }); });
  untilWaiters(g, "k", 2);

  a.Cancel();
  ta.join();
  EXPECT_FALSE(ended.load());  // one waiter still there: the run goes on
  // b is now the last waiter: its Do cancels the run, waits for it to be done and joins the run's
  // thread before returning, so ended is already true once tb is joined.
  b.Cancel();
  tb.join();
  // The run saw its context cancelled and had ended before its last waiter returned.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(ra, nullptr);
  EXPECT_EQ(rb, nullptr);
  EXPECT_EQ(g.InFlight(), 0u);
}

TEST(SingleFlight, AnEndedCallerNeitherRunsNorWaits) {
  SingleFlight<int> g;
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  bool ran = false;
  // Do tests ctx.Done() before taking the lock, so no flight is made and Started stays 0.
  auto r = g.Do(ended, "k", [&](const Context&) {
    ran = true;
    return 1;
  });
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(ran);
  EXPECT_EQ(g.Started(), 0u);
}

TEST(SingleFlight, TheRunCarriesTheFirstCallersDeadlineButNotItsCancellation) {
  SingleFlight<int> g;
  Context bounded = Context::Background().WithTimeout(1h);
  std::optional<Clock::time_point> seen;
  g.Do(bounded, "k", [&](const Context& run) {
    seen = run.Deadline();
    return 0;
  });
  ASSERT_TRUE(seen.has_value());
  // runContext rebuilds the deadline from Remaining() with WithTimeout, so it falls a moment after
  // the caller's; the one-minute margin takes that up.
  EXPECT_LT(*seen, *bounded.Deadline() + 1min);
  EXPECT_GT(*seen, *bounded.Deadline() - 1min);

  // The first run has ended, so this is a new run; with no Remaining, runContext uses WithCancel,
  // the run has no deadline and seen is reset to empty.
  g.Do(Context::Background(), "k", [&](const Context& run) {
    seen = run.Deadline();
    return 0;
  });
  EXPECT_FALSE(seen.has_value());
}

TEST(SingleFlight, ForgetLetsLaterCallersStartAFreshRun) {
  SingleFlight<int> g;
  std::latch releaseOld(1);
  SingleFlight<int>::Ptr older, newer;
  std::thread t([&] {
    older = g.Do(Context::Background(), "k", [&](const Context&) {
      releaseOld.wait();
      return 1;
    });
  });
  untilWaiters(g, "k", 1);
  g.Forget();
  // This call runs on the test thread and returns before the old run is released; had Forget left
  // the entry, it would have joined the old flight and waited on a latch that only opens
  // afterwards.
  newer = g.Do(Context::Background(), "k", [](const Context&) { return 2; });
  releaseOld.count_down();
  t.join();
  ASSERT_TRUE(older && newer);
  EXPECT_EQ(*older, 1);
  EXPECT_EQ(*newer, 2);
  EXPECT_EQ(g.Started(), 2u);
  EXPECT_EQ(g.InFlight(), 0u);
}

}  // namespace
}  // namespace gatewarden::util
