// Sending: four files at a time, each through the route client (a large file as an upload of
// 4 MiB pieces, four in flight).
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "common/fsutil.h"
#include "wendrel/sender.h"

namespace wendrel {

namespace {
// Formats into a 512-byte stack buffer, so snprintf cuts off any longer output; the arguments must
// match the printf-style format.
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}
}  // namespace

// Progress bytes are added to sent_ as they go. A read failure returns readErr true, using "read
// <path>" when the failure has no text. Any other failure returns readErr false, and runSend
// treats that as fatal to the whole run.
std::expected<void, sendFailure> Sender::sendOne(const std::string& routeBase, const item& it) {
  route::Upload up{it.Path, it.Size, it.Mod, it.Rel};
  auto r = route(routeBase).send(up, [this](int64_t n) { sent_ += n; });
  if (r) return {};
  const route::Failure& f = r.error();
  if (f.kind == route::Failure::Kind::Read)
    return std::unexpected(sendFailure{f.error.text.empty() ? "read " + toUtf8(it.Path) : f.error.text, true});
  return std::unexpected(sendFailure{failureText(f), false});
}

void Sender::apiStart() {
  std::string base;
  std::vector<item> todo;
  {
    std::lock_guard lock(mu_);
    // Only a ready sender starts, so a second call while sending does nothing.
    if (stage_ != "ready") return;
    stage_ = "sending";
    done_ = 0;
    problems_.clear();
    // The list is copied under mu_ so that the worker thread never reads toSend_ itself.
    todo = toSend_;
    base = routeBase_;
  }
  sent_ = 0;
  spawn([this, base, todo = std::move(todo)]() mutable { runSend(std::move(base), std::move(todo)); });
}

void Sender::runSend(std::string base, std::vector<item> todo) {
  postLog(base, fmt("Windows helper: sending %d items", static_cast<int>(todo.size())));
  auto started = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::mutex runMu;
  std::optional<std::string> runError;  // guarded by runMu
  auto worker = [&] {
    for (;;) {
      // Each worker claims the next index atomically, so each item is sent exactly once.
      size_t i = next++;
      if (i >= todo.size()) return;
      {
        std::lock_guard lock(runMu);
        // After the first fatal failure, workers take no new items; sends already in flight still
        // finish.
        if (runError) return;
      }
      auto r = sendOne(base, todo[i]);
      if (r) {
        std::lock_guard lock(mu_);
        confirmed_.insert(todo[i].Rel);
        ++done_;
      } else if (r.error().readErr) {
        std::lock_guard lock(mu_);
        problems_.push_back(toUtf8(todo[i].Path));
        ++done_;
      } else {
        std::lock_guard lock(runMu);
        // Only the first fatal failure's text is kept.
        if (!runError) runError = r.error().text;
      }
    }
  };
  {
    // jthreads join when this block ends, so runError below is read only after every worker has
    // stopped.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kFilesAtOnce; ++i) workers.emplace_back(worker);
  }
  if (runError) {
    postLog(base, "Windows helper stopped: " + *runError);
    std::lock_guard lock(mu_);
    stage_ = "failed";
    message_ = *runError;
    return;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  postLog(base, fmt("Windows helper finished: %" PRId64 " bytes in %.0f s", sent_.load(), secs));
  bool freeAfter;
  {
    std::lock_guard lock(mu_);
    freeAfter = freeAfter_;
    // freeUp runs only on a clean run, and the stage is set to done once it returns.
    if (freeAfter) stage_ = "freeing";
  }
  if (freeAfter) freeUp(base);
  std::lock_guard lock(mu_);
  stage_ = "done";
}

}  // namespace wendrel
