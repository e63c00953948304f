// Sending: four files at a time; a large file as an upload of 4 MiB pieces, four in flight, each
// lane reading its pieces into its own buffer with positioned reads.
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "common/file.h"
#include "common/fsutil.h"
#include "wendrel/sender.h"

namespace wendrel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}
}  // namespace

std::expected<void, sendFailure> Sender::sendOne(const std::string& routeBase, const item& it) {
  auto opened = File::open(it.Path, File::Mode::Read);
  if (!opened) return std::unexpected(sendFailure{opened.error().text, true});
  std::shared_ptr<File> file(std::move(*opened));

  if (it.Size <= kOneLimit) {
    std::string body(static_cast<size_t>(it.Size), '\0');
    size_t got = 0;
    while (got < body.size()) {
      auto n = file->pread(body.data() + got, body.size() - got, static_cast<int64_t>(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    // A file that grew since the count is also refused: its size no longer matches.
    char extra;
    auto more = file->pread(&extra, 1, static_cast<int64_t>(got));
    if (got != body.size() || !more || *more != 0)
      return std::unexpected(sendFailure{"read " + toUtf8(it.Path), true});
    std::string sub = "one?p=" + queryEscape(it.Rel) + "&s=" + std::to_string(it.Size) +
                      "&m=" + std::to_string(it.Mod) + "&f=" + queryEscape(kFrom);
    auto r = post(routeBase, sub, "", std::move(body));
    if (!r) return std::unexpected(sendFailure{r.error().text, false});
    sent_ += it.Size;
    return {};
  }

  json startBody = {{"from", kFrom}, {"modified", it.Mod}, {"name", toUtf8(it.Path.filename())},
                    {"path", it.Rel}, {"size", it.Size}};
  auto started = post(routeBase, "start", "application/json", startBody.dump());
  if (!started) return std::unexpected(sendFailure{started.error().text, false});
  json answer = json::parse(*started, nullptr, false);
  if (!answer.is_object()) answer = json::object();
  if (answer.contains("skip") && answer["skip"].is_boolean() && answer["skip"].get<bool>()) {
    sent_ += it.Size;
    return {};
  }
  if (!answer.contains("id") || !answer["id"].is_string() || answer["id"].get<std::string>().empty())
    return std::unexpected(sendFailure{"the new computer didn't start the file", false});
  std::string id = answer["id"].get<std::string>();
  std::set<int64_t> have;
  if (answer.contains("have") && answer["have"].is_array())
    for (const auto& h : answer["have"])
      if (h.is_number_integer()) have.insert(h.get<int64_t>());

  const int64_t pieces = (it.Size + kPiece - 1) / kPiece;
  std::atomic<int64_t> next{0};
  std::mutex errMu;
  std::vector<sendFailure> errors;  // at most one per lane
  auto lane = [&] {
    http::ClientRequest req;
    req.method = "PUT";
    req.timeout = std::chrono::seconds(120);
    req.body.reserve(static_cast<size_t>(kPiece));  // this lane's one buffer
    for (;;) {
      int64_t k = next++;
      if (k >= pieces) return;
      int64_t off = k * kPiece;
      int64_t len = std::min(kPiece, it.Size - off);
      if (have.contains(off)) {
        sent_ += len;
        continue;
      }
      req.body.resize(static_cast<size_t>(len));
      size_t got = 0;
      while (got < req.body.size()) {
        auto n = file->pread(req.body.data() + got, req.body.size() - got, off + static_cast<int64_t>(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      if (got != req.body.size()) {
        std::lock_guard lock(errMu);
        errors.push_back(sendFailure{"read " + toUtf8(it.Path), true});
        return;
      }
      req.url = routeBase + "chunk?id=" + queryEscape(id) + "&off=" + std::to_string(off);
      std::string last;
      bool ok = false;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto res = client_.send(req);
        if (res && res->status < 300) {
          ok = true;
          break;
        }
        if (!res) {
          last = res.error().text;
        } else {
          last = "piece refused: " + statusLine(res->status);
        }
        clock_.sleepFor(std::chrono::milliseconds(600 * (attempt + 1)));
      }
      if (!ok) {
        std::lock_guard lock(errMu);
        errors.push_back(sendFailure{last, false});
        return;
      }
      sent_ += len;
    }
  };
  {
    std::vector<std::jthread> lanes;
    for (int i = 0; i < kLanes; ++i) lanes.emplace_back(lane);
  }
  if (!errors.empty()) return std::unexpected(errors.front());
  auto finished = post(routeBase, "finish?id=" + queryEscape(id), "", "");
  if (!finished) return std::unexpected(sendFailure{finished.error().text, false});
  return {};
}

void Sender::apiStart() {
  std::string base;
  std::vector<item> todo;
  {
    std::lock_guard lock(mu_);
    if (stage_ != "ready") return;
    stage_ = "sending";
    done_ = 0;
    problems_.clear();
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
      size_t i = next++;
      if (i >= todo.size()) return;
      {
        std::lock_guard lock(runMu);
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
        if (!runError) runError = r.error().text;
      }
    }
  };
  {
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
    if (freeAfter) stage_ = "freeing";
  }
  if (freeAfter) freeUp(base);
  std::lock_guard lock(mu_);
  stage_ = "done";
}

}  // namespace wendrel
