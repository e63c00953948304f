// For the sender's tests: an HttpClient that answers like the receiver's old-computer route
// from memory (check by name, size and content; one; start/chunk/finish), with hooks to make
// any answer fail.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/http_client.h"

namespace mac::testing {

inline std::string sha256Hex(const std::string& data);

class FakeReceiver : public http::HttpClient {
 public:
  struct Stored {
    std::string data;
    int64_t modified = 0;
  };
  // Runs before the built-in answer; an answer returned here is used instead.
  std::function<std::optional<Result<http::ClientResponse>>(const http::ClientRequest&, const std::string& sub)> hook;

  std::mutex mu;
  std::vector<std::string> calls;  // method + " " + sub-path with query
  std::map<std::string, Stored> files;  // relative path under "From Mac"
  std::map<std::string, std::pair<std::string, std::string>> uploads;  // id -> (path, data)
  bool contentCheck = true;  // answers "h" by content
  bool sizeCheck = true;     // check compares sizes

  std::vector<std::string> callsTo(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  Result<http::ClientResponse> send(const http::ClientRequest& req) override {
    auto at = req.url.find("/c/");
    std::string sub = req.url.substr(at + 10);  // after "/c/NNNNNN/"
    decltype(hook) h;
    {
      std::lock_guard lock(mu);
      calls.push_back(req.method + " " + sub);
      h = hook;  // a test may change the hook while lanes still send
    }
    if (h)
      if (auto r = h(req, sub)) return *r;
    std::string path = sub.substr(0, sub.find('?'));
    std::string query = sub.find('?') == std::string::npos ? "" : sub.substr(sub.find('?') + 1);
    auto q = http::parseQuery(query);
    auto get = [&](const std::string& k) { auto it = q.find(k); return it == q.end() ? std::string() : it->second; };
    std::lock_guard lock(mu);
    if (path == "ping") return ok(R"({"computer":"NEWPC","root":"/home/n/Pictures/Pelorin"})");
    if (path == "log") return ok("");
    if (path == "check") {
      auto j = nlohmann::json::parse(req.body);
      nlohmann::json have = nlohmann::json::array();
      int i = 0;
      for (auto& f : j["files"]) {
        auto it = files.find(f["p"].get<std::string>());
        bool present = it != files.end() &&
                       (!sizeCheck || static_cast<int64_t>(it->second.data.size()) == f["s"].get<int64_t>());
        if (present && contentCheck && f.contains("h")) present = sha256Hex(it->second.data) == f["h"];
        if (present) have.push_back(i);
        i++;
      }
      return ok(nlohmann::json{{"have", have}}.dump());
    }
    if (path == "one") {
      if (static_cast<int64_t>(req.body.size()) != std::stoll(get("s"))) return status(400, "bad");
      files[get("p")] = {req.body, std::stoll(get("m"))};
      return ok(R"({"saved":"x"})");
    }
    if (path == "start") {
      auto j = nlohmann::json::parse(req.body);
      std::string p = j["path"];
      if (files.contains(p) && static_cast<int64_t>(files[p].data.size()) == j["size"].get<int64_t>())
        return ok(R"({"skip":true})");
      std::string id = std::to_string(uploads.size() + 1);
      uploads[id] = {p, std::string(j["size"].get<size_t>(), '\0')};
      return ok(nlohmann::json{{"id", id}}.dump());
    }
    if (path == "chunk") {
      auto& u = uploads[get("id")];
      u.second.replace(std::stoull(get("off")), req.body.size(), req.body);
      return ok("");
    }
    if (path == "finish") {
      auto& u = uploads[get("id")];
      files[u.first] = {u.second, 0};
      return ok(R"({"saved":"x"})");
    }
    return status(404, "404 page not found\n");
  }
  Result<std::unique_ptr<http::Stream>> upgrade(const http::ClientRequest&, http::ClientResponse*) override {
    return fail("no");
  }

  static Result<http::ClientResponse> ok(std::string body) { return status(200, std::move(body)); }
  static Result<http::ClientResponse> status(int s, std::string body) {
    http::ClientResponse r;
    r.status = s;
    r.body = std::move(body);
    return r;
  }
};

}  // namespace mac::testing

inline std::string mac::testing::sha256Hex(const std::string& data) { return ::sha256Hex(data); }

namespace mac::testing {
// Sleeps pass at once: the time moves on by the pause and the pause is recorded.
class StepClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleepFor(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    sleeps.push_back(d);
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Duration> sleeps;

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
};
}  // namespace mac::testing
