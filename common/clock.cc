/*
 * Provides a real clock backed by the system clock and thread sleeps, and a fake clock whose time
 * moves only when a test advances it. Fake sleepers record their wake times in a multiset under
 * one mutex, so a test can wait until a loop sleeps before advancing. Also splits a time point
 * into local calendar parts.
 */
#include "common/clock.h"

#include <algorithm>
#include <iterator>
#include <ctime>
#include <thread>

#include "common/platform/calendar.h"

namespace {
class RealClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
  bool sleepFor(Duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate is never true, so the wait ends only at the timeout or
    // on a stop, and it returns false either way; the stop state tells which of the two happened.
    return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
  }
};
}  // namespace

bool Clock::sleepFor(Duration d, std::stop_token stop) {
  // A clock of a test's own: wait in short steps of its time.
  TimePoint until = now() + d;
  while (!stop.stop_requested() && now() < until) sleepFor(std::min<Duration>(until - now(), std::chrono::milliseconds(50)));
  return stop.stop_requested();
}

Clock& realClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::sleepFor(Duration d) {
  std::unique_lock lock(mu_);
  TimePoint until = now_ + d;
  // A multiset, since sleepers may share a wake time; erasing by iterator removes only this
  // sleeper's entry.
  auto me = sleepers_.insert(until);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until; });
  sleepers_.erase(me);
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  TimePoint until = now_ + d;
  auto me = sleepers_.insert(until);
  cv_.notify_all();
  // The wait returns the predicate, so false means the stop came before the time did.
  bool stopped = !cv_.wait(lock, stop, [&] { return now_ >= until; });
  sleepers_.erase(me);
  return stopped;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeClock::waitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    // The set is ordered by wake time: those still to wake are the ones after now.
    return std::distance(sleepers_.upper_bound(now_), sleepers_.end()) >= n;
  });
}

LocalTime localTime(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::localCalendar(s);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}
