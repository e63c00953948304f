// A clock for tests whose sleeps return at once: the time moves on by each pause and the pause
// is recorded. now() starts at a fixed moment; advance() moves it without a sleep.
#pragma once
#include <chrono>
#include <mutex>
#include <vector>

#include "common/clock.h"

class StepClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleepFor(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Every pause, in order; read it once the sleepers are done.
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
};
