/*
 * Tests the firewall check and repair against a scripted fake installed in the test App's Env,
 * comparing the final state, the state each fake call saw and the firewall lines of the log. The
 * fake's hold flag and condition variable stop a repair midway, so a test can see "fixing", act,
 * then release it and wait for the background thread through waitForRepair.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "pc/window/firewall.h"
#include "pc/handlers.h"
#include "tests/support/test_app.h"

namespace {

// A firewall that answers checks from a script of outputs and records the state each call saw.
struct FakeFirewall {
  std::mutex mu;
  std::deque<Result<std::string>> checks;  // one per check; an empty script answers "OK"
  Result<int> repairResult = 0;
  std::vector<std::string> seen;  // "check:<state>" / "repair:<state>"
  // Atomic because the tests read it without taking mu.
  std::atomic<int> repairs{0};

  // Blocks repairs until release() when set, so a test can act while the state is "fixing".
  bool hold = false;
  std::condition_variable cv;

  void install(TestApp& t) {
    App& app = *t.app;
    t.env.firewallCheck = [this, &app]() -> Result<std::string> {
      std::lock_guard lock(mu);
      seen.push_back("check:" + getFW(app));
      if (checks.empty()) return std::string("OK\r\n");
      auto r = checks.front();
      checks.pop_front();
      return r;
    };
    t.env.firewallRepair = [this, &app]() -> Result<int> {
      std::unique_lock lock(mu);
      seen.push_back("repair:" + getFW(app));
      ++repairs;
      // Wakes waitForRepairs before this repair blocks; cv.wait releases mu, so the test can read
      // the state and call release meanwhile.
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      return repairResult;
    };
  }
  // Waits until the n-th repair has begun.
  void waitForRepairs(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return repairs >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

std::string logText(App& app) {
  app.log.drain();
  return readFileText(app.log.logFile()).value_or("");
}

// The firewall lines of the log, without their time stamps.
std::vector<std::string> firewallEvents(App& app) {
  std::vector<std::string> out;
  std::string text = logText(app);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Keeps each line from "firewall" on, dropping the time stamp before it; lines without the
    // word are left out, and "firewall check failed" lines are kept too.
    if (size_t at = line.find("firewall"); at != std::string::npos) out.push_back(line.substr(at));
    pos = end + 1;
  }
  return out;
}

Result<std::string> out(const char* s) { return std::string(s); }

const char* kAsking = "firewall: asking Windows for permission to let phones connect";

// Traced rows: with "consent refused" the repair returns 5, so no second check runs and "seen"
// ends at the repair. With "new check cannot run" the second check fails, firewallNeedsFix counts
// that as passed, and the state ends "ok".
TEST(EnsureFirewall, ChecksThenRepairsWhenNeeded) {
  struct Row {
    const char* name;
    std::vector<Result<std::string>> checks;
    Result<int> repair;
    std::string state;
    std::vector<std::string> seen;
    std::vector<std::string> events;
  } rows[] = {
      {"rules allow the program", {out("OK\r\n")}, 0, "ok", {"check:checking"},
       {"firewall: phones allowed on all networks"}},
      {"check cannot run", {fail("exec: \"powershell.exe\": file not found")}, 0, "ok", {"check:checking"},
       {"firewall check failed: exec: \"powershell.exe\": file not found", "firewall: phones allowed on all networks"}},
      {"repaired", {out("NEED\r\n"), out("OK\r\n")}, 0, "ok", {"check:checking", "repair:fixing", "check:fixing"},
       {kAsking, "firewall: fixed, phones allowed on all networks"}},
      {"consent refused", {out("NEED\r\n")}, 5, "blocked", {"check:checking", "repair:fixing"},
       {kAsking, "firewall: not fixed (exit status 5)"}},
      {"elevated copy failed", {out("NEED\r\n")}, 1, "blocked", {"check:checking", "repair:fixing"},
       {kAsking, "firewall: not fixed (exit status 1)"}},
      {"repair could not start", {out("NEED\r\n")}, fail("exec: \"powershell.exe\": file not found"), "blocked",
       {"check:checking", "repair:fixing"}, {kAsking, "firewall: not fixed (exec: \"powershell.exe\": file not found)"}},
      {"repair ran but rules still keep phones out", {out("NEED\r\n"), out("NEED\r\n")}, 0, "blocked",
       {"check:checking", "repair:fixing", "check:fixing"}, {kAsking, "firewall: not fixed (<nil>)"}},
      {"new check cannot run", {out("NEED\r\n"), fail("exit status 1")}, 0, "ok",
       {"check:checking", "repair:fixing", "check:fixing"},
       {kAsking, "firewall check failed: exit status 1", "firewall: fixed, phones allowed on all networks"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestApp t;
    FakeFirewall fw;
    fw.checks.assign(row.checks.begin(), row.checks.end());
    fw.repairResult = row.repair;
    fw.install(t);
    ensureFirewall(*t.app);
    EXPECT_EQ(getFW(*t.app), row.state);
    EXPECT_EQ(fw.seen, row.seen);
    EXPECT_EQ(firewallEvents(*t.app), row.events);
  }
}

TEST(FixFirewall, PressWhileBlockedRepairsAgain) {
  TestApp t;
  FakeFirewall fw;
  fw.checks = {out("NEED"), out("NEED")};
  fw.install(t);
  ensureFirewall(*t.app);
  ASSERT_EQ(getFW(*t.app), "blocked");

  // Set only after ensureFirewall, so the first repair ran unheld and only the repair started
  // below blocks.
  fw.hold = true;
  startFirewallRepair(*t.app);
  // The count includes the repair ensureFirewall ran, so 2 means the background one has begun.
  fw.waitForRepairs(2);
  EXPECT_EQ(getFW(*t.app), "fixing");
  fw.release();
  // Joins the background thread before the final state is read.
  t.app->firewall.waitForRepair();
  EXPECT_EQ(getFW(*t.app), "ok");
  EXPECT_EQ(fw.repairs, 2);
  EXPECT_EQ(firewallEvents(*t.app).back(), "firewall: fixed, phones allowed on all networks");
}

TEST(FixFirewall, PressesWhileFixingStartNothing) {
  TestApp t;
  FakeFirewall fw;
  fw.hold = true;
  fw.install(t);
  setFW(*t.app, "blocked");

  // Presses that arrive together: exactly one of them starts a repair.
  std::atomic<bool> go{false};
  // Each thread spins on go, so the eight calls to startFirewallRepair overlap as nearly as
  // possible.
  std::vector<std::jthread> presses;
  for (int i = 0; i < 8; ++i)
    presses.emplace_back([&] {
      while (!go) std::this_thread::yield();
      startFirewallRepair(*t.app);
    });
  go = true;
  // Clearing joins every press thread; claimFixing has let at most one of them start a repair.
  presses.clear();
  fw.waitForRepairs(1);
  // And one more while the consent prompt would be showing.
  startFirewallRepair(*t.app);
  fw.release();
  t.app->firewall.waitForRepair();

  // One repair and one "asking" line show that no press but the first started a repair.
  EXPECT_EQ(fw.repairs, 1);
  EXPECT_EQ(getFW(*t.app), "ok");
  auto events = firewallEvents(*t.app);
  EXPECT_EQ(std::count(events.begin(), events.end(), kAsking), 1);
}

}  // namespace
