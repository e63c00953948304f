// For the senders' tests: an HttpClient that answers like the receiver's old-computer route from
// memory (ping, log, check by name, size and content, one, start/chunk/finish), with a hook that
// may answer any request instead, or one function that answers everything. It records every
// request. Its fields are guarded by mu while requests run.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/http.h"
#include "common/http_client.h"

class FakeReceiver : public http::HttpClient {
 public:
  struct Stored {
    std::string data;
    int64_t modified = 0;
  };
  using Answer = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;
  // Runs before the built-in answer, with the sub-path below the route base; an answer returned
  // here is used instead.
  using Hook = std::function<std::optional<Result<http::ClientResponse>>(const http::ClientRequest&, const std::string& sub)>;

  FakeReceiver() = default;
  // Every request is answered by a; the built-in receiver is never asked.
  explicit FakeReceiver(Answer a)
      : hook([a = std::move(a)](const http::ClientRequest& req, const std::string&) {
          return std::optional<Result<http::ClientResponse>>(a(req));
        }) {}

  Hook hook;

  std::mutex mu;
  std::vector<std::string> calls;               // method + " " + sub-path with query
  std::vector<http::ClientRequest> requests;     // copies; a body over 4096 bytes as "<N bytes>"
  std::map<std::string, Stored> files;           // relative path in the sender folder
  std::map<std::string, std::pair<std::string, std::string>> uploads;  // id -> (path, data)
  bool contentCheck = true;  // check answers "h" by content
  bool sizeCheck = true;     // check compares sizes

  // The calls whose text starts with prefix ("PUT chunk").
  std::vector<std::string> callsTo(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // The requests whose URL contains part.
  std::vector<http::ClientRequest> sent(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<http::ClientRequest> out;
    for (const auto& r : requests)
      if (r.url.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

  Result<http::ClientResponse> send(const http::ClientRequest& req) override {
    auto at = req.url.find("/c/");
    std::string sub = at == std::string::npos || req.url.size() < at + 10 ? req.url : req.url.substr(at + 10);
    Hook h;
    {
      std::lock_guard lock(mu);
      calls.push_back(req.method + " " + sub);
      http::ClientRequest copy = req;
      if (copy.body.size() > 4096) copy.body = "<" + std::to_string(req.body.size()) + " bytes>";
      requests.push_back(std::move(copy));
      h = hook;  // a test may change the hook while lanes still send
    }
    if (h)
      if (auto r = h(req, sub)) return *r;
    return receive(req, sub);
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

 private:
  Result<http::ClientResponse> receive(const http::ClientRequest& req, const std::string& sub) {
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
        if (present && contentCheck && f.contains("h")) present = ::sha256Hex(it->second.data) == f["h"];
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
};

inline http::ClientResponse answer(int status, std::string body = "") {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
