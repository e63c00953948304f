// The firewall state that the status reports, under its own lock (the firewall lock).
#pragma once
#include <mutex>
#include <string>

class FirewallState {
 public:
  void set(std::string s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;       // the firewall lock
  std::string state_ = "ok";    // "checking", "fixing", "ok" or "blocked"
};
