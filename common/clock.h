// The one source of time for everything that waits or compares times. Tests use FakeClock and
// advance it instead of sleeping.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepFor(Duration d) = 0;
  // Sleeps for d or until stop is requested, whichever comes first; true when stopped.
  virtual bool sleepFor(Duration d, std::stop_token stop);
};

Clock& realClock();

// Time stands still until advance(); sleepers wake when the time they wait for has come.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
  TimePoint now() override;
  void sleepFor(Duration d) override;
  bool sleepFor(Duration d, std::stop_token stop) override;
  void advance(Duration d);
  // Blocks until at least n sleepers wait for a time still to come (so a test knows a loop
  // reached its next wait). A sleeper whose time has come but that has not woken yet is not
  // counted: it is about to run, not waiting.
  void waitForSleepers(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;       // guarded by mu_
  std::multiset<TimePoint> sleepers_;  // when each sleeper wakes; guarded by mu_
};

// Local wall-clock parts of a time point, for log lines and the status.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime localTime(TimePoint t);
