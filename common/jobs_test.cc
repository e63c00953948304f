#include "common/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>

#include "common/clock.h"

namespace {

using namespace std::chrono_literals;

// Jobs that wait an hour on the clock, or on a promise their stop callback keeps, all end when
// their owner goes, without the clock moving.
TEST(Jobs, OwnerEndsWaitingJobsAndJoinsThem) {
  FakeClock clock;
  std::atomic<int> ended{0};
  std::atomic<bool> stoppedSleep{false};
  {
    Jobs jobs;
    EXPECT_TRUE(jobs.start("sleeper", [&](std::stop_token st) {
      stoppedSleep = clock.sleepFor(1h, st);
      ++ended;
    }));
    EXPECT_TRUE(jobs.start("blocked", [&](std::stop_token st) {
      std::promise<void> released;
      std::stop_callback release(st, [&] { released.set_value(); });
      released.get_future().wait();
      ++ended;
    }));
    clock.waitForSleepers(1);
    EXPECT_EQ(jobs.running(), (std::vector<std::string>{"sleeper", "blocked"}));
  }
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(stoppedSleep);
}

TEST(Jobs, FinishedJobsLeaveTheListAndStartsAfterStopAreRefused) {
  Jobs jobs;
  std::latch go(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(jobs.start("quick", [&](std::stop_token) { ++ran; }));
  EXPECT_TRUE(jobs.start("held", [&](std::stop_token) { go.wait(); }));
  while (ran < 50) std::this_thread::yield();
  // The quick ones may still be marking themselves finished; none stays for long.
  while (jobs.running().size() > 1) std::this_thread::yield();
  EXPECT_EQ(jobs.running(), std::vector<std::string>{"held"});
  go.count_down();
  jobs.stopAll();
  EXPECT_TRUE(jobs.token().stop_requested());
  EXPECT_TRUE(jobs.running().empty());
  bool ranLate = false;
  EXPECT_FALSE(jobs.start("late", [&](std::stop_token) { ranLate = true; }));
  jobs.stopAll();  // again: nothing left, nothing hangs
  EXPECT_FALSE(ranLate);
}

}  // namespace
