#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A loop that sleeps again right after waking: once time has moved past its wake time, the
// test must wait for the next sleep, not be let through by the sleeper that is about to wake.
TEST(FakeClock, WaitForSleepersCountsOnlyThoseWaitingForATimeToCome) {
  for (int round = 0; round < 200; ++round) {
    FakeClock clock;
    std::atomic<int> woke{0};
    std::thread loop([&] {
      clock.sleepFor(5s);
      woke = 1;
      clock.sleepFor(5s);
      woke = 2;
    });
    clock.waitForSleepers(1);
    EXPECT_EQ(woke, 0);
    clock.advance(5s);
    clock.waitForSleepers(1);
    bool right = woke == 1;
    EXPECT_TRUE(right) << "let through before the loop slept again, round " << round;
    while (woke != 2) {  // one step when right; more if the loop fell behind
      clock.advance(5s);
      std::this_thread::yield();
    }
    loop.join();
    if (!right) break;
  }
}

TEST(FakeClock, SleepersWakeWhenTheirTimeComesOrWhenStopped) {
  FakeClock clock;
  TimePoint start = clock.now();
  std::stop_source stop;
  std::atomic<bool> stopped{false}, plain{false};
  std::thread a([&] { stopped = clock.sleepFor(60s, stop.get_token()); });
  std::thread b([&] {
    clock.sleepFor(10s);
    plain = true;
  });
  clock.waitForSleepers(2);
  clock.advance(10s);
  b.join();
  EXPECT_TRUE(plain);
  EXPECT_EQ(clock.now(), start + 10s);
  clock.waitForSleepers(1);  // the stoppable sleeper still waits for 50 s more
  stop.request_stop();
  a.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
