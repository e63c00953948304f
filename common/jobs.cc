#include "common/jobs.h"

#include <system_error>

Jobs::~Jobs() { stopAll(); }

std::list<Jobs::Job> Jobs::takeFinishedLocked() {
  std::list<Job> finished;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), jobs_, it);
    it = next;
  }
  return finished;
}

bool Jobs::start(std::string name, Fn fn) {
  std::list<Job> finished;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    finished = takeFinishedLocked();
    if (!stopping_) {
      auto job = jobs_.insert(jobs_.end(), Job{std::move(name), {}, false});
      try {
        // The entry stays where it is until this thread is joined, so the job may mark it.
        job->thread = std::thread([this, job, fn = std::move(fn), stop = stop_.get_token()] {
          fn(stop);
          std::lock_guard lock(mu_);
          job->done = true;
        });
        started = true;
      } catch (const std::system_error&) {
        jobs_.erase(job);
      }
    }
  }
  for (auto& j : finished) j.thread.join();
  return started;
}

void Jobs::stopAll() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Outside the lock: stop callbacks run here and may take locks of their own.
  stop_.request_stop();
  std::list<Job> all;
  {
    std::lock_guard lock(mu_);
    all.swap(jobs_);
  }
  for (auto& j : all) j.thread.join();
}

std::vector<std::string> Jobs::running() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& j : jobs_)
    if (!j.done) names.push_back(j.name);
  return names;
}
