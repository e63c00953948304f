// Test doubles for the sender: an HTTP client whose answers come from a function, a clock whose
// sleeps return at once and are recorded, and a platform of plain folders.
#pragma once
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "wendrel/platform.h"

namespace wendrel {

// Records every request and answers each one through the function given at construction, so a test
// decides the status and body per request.
class FakeClient : public http::HttpClient {
 public:
  using Answer = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;
  explicit FakeClient(Answer a) : answer_(std::move(a)) {}
  Result<http::ClientResponse> send(const http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu);
      http::ClientRequest copy = req;
      // A body over 4096 bytes is kept only as its length, as "<N bytes>". sent() then sees that
      // text in place of the body.
      if (copy.body.size() > 4096) copy.body = "<" + std::to_string(req.body.size()) + " bytes>";
      requests.push_back(copy);
    }
    // The answer runs after the lock is released. It may call sent() or take time without blocking
    // sends on other threads, since std::mutex is not reentrant.
    return answer_(req);
  }
  // Every upgrade fails, with the error text "no".
  Result<std::unique_ptr<http::Stream>> upgrade(const http::ClientRequest&, http::ClientResponse*) override {
    return fail("no");
  }
  // The requests whose URL contains the text.
  std::vector<http::ClientRequest> sent(const std::string& part) {
    // Copies are returned under the lock, so the result stays valid while other threads keep
    // sending.
    std::lock_guard lock(mu);
    std::vector<http::ClientRequest> out;
    for (const auto& r : requests)
      if (r.url.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  std::mutex mu;
  std::vector<http::ClientRequest> requests;

 private:
  Answer answer_;
};

// Builds a response with only status and body set; the body defaults to "".
inline http::ClientResponse answer(int status, std::string body = "") {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Time passes only when the test makes it pass. sleepFor returns at once, but it moves now forward
// and records the wait.
class RecordingClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu);
    return now_;
  }
  void sleepFor(Duration d) override {
    std::lock_guard lock(mu);
    // Recorded in whole milliseconds. duration_cast truncates, so a 1.5 ms sleep is recorded as 1
    // ms, while now still advances by the full 1.5 ms.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += d;
  }
  // Moves time forward without recording a sleep.
  void advance(Duration d) {
    std::lock_guard lock(mu);
    now_ += d;
  }
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
};

// A platform of plain folders, in which every answer is a field the test sets beforehand.
class FakePlatform : public SenderPlatform {
 public:
  std::filesystem::path homeDir;
  std::map<std::string, std::string> known;
  std::string dialogAnswer;
  std::string downloadAddress;
  std::optional<std::filesystem::path> addressPath;
  std::vector<std::filesystem::path> recycled;
  std::set<std::filesystem::path> unreadable;  // fileSha256 fails for these

  std::filesystem::path home() override { return homeDir; }
  // A name missing from known gives "". The contains check keeps operator[] from inserting that
  // name.
  std::string knownFolder(const std::string& name) override { return known.contains(name) ? known[name] : ""; }
  // The dialog never fails; it always returns dialogAnswer.
  Result<std::string> chooseFolder() override { return dialogAnswer; }
  void openWindow(const std::string&) override {}
  std::string addressFromDownload() override { return downloadAddress; }
  std::optional<std::filesystem::path> addressFile() override { return addressPath; }
  // Records each path, then deletes it. std::filesystem::remove returns false for a path already
  // gone and throws on other errors.
  void recycle(const std::vector<std::filesystem::path>& paths) override {
    for (const auto& p : paths) {
      recycled.push_back(p);
      std::filesystem::remove(p);
    }
  }
  Result<std::string> fileSha256(const std::filesystem::path& path) override {
    if (unreadable.contains(path)) return fail("unreadable");
    auto text = readAll(path);
    // Not a SHA-256 but a std::hash of the bytes, so equal contents give equal strings within one
    // run. A missing file hashes as empty content; only paths listed in unreadable fail.
    return "sha-of-" + std::to_string(std::hash<std::string>{}(text));
  }
  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace wendrel
