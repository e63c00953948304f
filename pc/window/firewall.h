// The firewall check and repair: whether phones on the network may reach the receiver, and the
// elevated second copy that lets them. The firewall lock guards only the state text; it is never
// held while a check or repair runs, and comes after the state lock where both are held.
#pragma once
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

// The platform's own firewall (one implementation per platform), reached through Env.
// Runs the check for the standard port; its output holds "NEED" when the rules keep phones out.
Result<std::string> checkFirewall(int port);
// Runs the elevated repair (a consent prompt may show); its exit status, 0 when it worked.
Result<int> repairFirewall();
// The two lines start-up prints before the check: what the system may ask and why.
std::string consentNotice();
// The repair itself for the standard port, done only by the elevated copy started with
// "--fix-firewall".
Result<void> runFirewallFix(int port);

class FirewallState {
 public:
  ~FirewallState() { waitForRepair(); }

  void set(std::string s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Sets "fixing" unless it is already set; true when this caller set it. Two presses of the
  // page's button that arrive together thereby start one repair, not two.
  bool claimFixing() {
    std::lock_guard lock(mu_);
    if (state_ == "fixing") return false;
    state_ = "fixing";
    return true;
  }

  // Runs a repair on a background thread of its own; threads of repairs that have ended are
  // joined on the way.
  void runInBackground(std::function<void()> work);
  // Waits until every repair started in the background has ended.
  void waitForRepair();

 private:
  mutable std::mutex mu_;     // the firewall lock
  std::string state_ = "ok";  // "checking", "fixing", "ok" or "blocked"
  struct Background {
    std::shared_ptr<std::atomic<bool>> done;  // shared with the thread, which sets it last
    std::jthread thread;
  };
  std::mutex threadMu_;
  std::vector<Background> repairs_;  // guarded by threadMu_
};

struct App;

void setFW(App& app, std::string state);
std::string getFW(App& app);
// Runs the check; a check that cannot run is logged and counts as passed.
bool firewallNeedsFix(App& app);
// Start-up's check, and the repair when one is needed; returns when both have ended.
void ensureFirewall(App& app);
// One repair, ending in "ok" or "blocked".
void fixFirewall(App& app);
