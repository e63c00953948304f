// Background work with an owner: each job runs on a thread of its own and gets the owner's stop
// token; the owner's destructor (or stopAll) asks every job to stop and joins them all, so nothing
// the jobs use may go away under them. Finished jobs are joined as new ones start.
//
// A job that waits must wake on stop (Clock::sleepFor with the token, a stop_callback that closes
// what it blocks on). A job that does not look at the token runs to its end before stopAll returns.
#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class Jobs {
 public:
  using Fn = std::function<void(std::stop_token)>;

  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs();

  // Runs fn on a new thread. False, and fn is not run, once stopping has begun (or when the
  // system has no thread for it).
  bool start(std::string name, Fn fn);
  // Asks every job to stop and joins each; later starts are refused. Never called from one of
  // the owner's own jobs (it would wait for itself).
  void stopAll();
  // Whether stopping has begun (the token every job gets).
  std::stop_token token() const { return stop_.get_token(); }
  // The names of the jobs not yet finished, in the order they started.
  std::vector<std::string> running();

 private:
  struct Job {
    std::string name;
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  // Takes the finished jobs out of the list; the caller joins them without the lock.
  std::list<Job> takeFinishedLocked();

  std::mutex mu_;
  std::stop_source stop_;
  bool stopping_ = false;  // guarded by mu_
  std::list<Job> jobs_;    // guarded by mu_
};
