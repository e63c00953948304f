#include "MacSender/uploader.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/fsutil.h"

namespace mac {

using nlohmann::json;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);   // no byte for this long: give up
constexpr auto kExchangeTimeout = std::chrono::seconds(120);  // one whole request at most
constexpr auto kLogTimeout = std::chrono::seconds(10);

json objectOf(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j : json::object();
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string SendError::description() const {
  switch (kind) {
    case Kind::network:
      return "No answer from the new computer (" + detail + ").";
    case Kind::server:
      return "The new computer had a problem: " + detail;
    case Kind::read:
      return "Could not read " + detail + ".";
    case Kind::badAddress:
      return "That address doesn't look right. Type it exactly as the new computer shows it, for example "
             "10.0.0.213:8765/441350.";
    case Kind::expired:
      return "The new computer didn't accept that address. Check the six digits at the end.";
  }
  return {};
}

std::string queryEscape(std::string_view s) { return http::percentEncode(s); }

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::string> Uploader::normalize(std::string_view text) {
  std::vector<std::string> runs;
  std::string cur;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      runs.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) runs.push_back(std::move(cur));
  if (runs.empty()) return std::nullopt;
  std::string code = runs.back();
  if (code.size() != 6) return std::nullopt;
  std::vector<std::string> head(runs.begin(), runs.end() - 1);

  auto zeroRepair = [](std::vector<std::string>& rs) {
    for (size_t i = 0; i < rs.size() && i < 3; i++) {
      if (rs[i].size() >= 4 && rs[i][0] == '0') {
        std::string rest = rs[i].substr(1);
        rs[i] = "0";
        rs.insert(rs.begin() + static_cast<long>(i) + 1, rest);
        return;
      }
    }
  };

  std::string port = "8765";
  std::vector<std::string> addr;
  if (head.size() == 5) {
    port = head[4];
    addr.assign(head.begin(), head.begin() + 4);
  } else if (head.size() == 4 && head[3] == "8765") {
    addr.assign(head.begin(), head.begin() + 3);
    zeroRepair(addr);
  } else if (head.size() >= 2 && head.back() == "8765") {
    addr.assign(head.begin(), head.end() - 1);
  } else if (head.size() == 3) {
    addr = head;
    zeroRepair(addr);
  } else {
    addr = head;
  }
  if (addr.size() != 4) return std::nullopt;
  std::string ip;
  for (size_t i = 0; i < addr.size(); i++) {
    if (addr[i].size() > 3) return std::nullopt;
    int v = std::stoi(addr[i]);
    if (v >= 256) return std::nullopt;
    if (i) ip += ".";
    ip += std::to_string(v);
  }
  return "http://" + ip + ":" + port + "/c/" + code + "/";
}

Uploader::Uploader(std::string base, std::shared_ptr<http::HttpClient> client, Clock& clock)
    : base_(std::move(base)), client_(std::move(client)), clock_(clock) {
  logThread_ = std::jthread([this] {
    std::unique_lock lock(logMu_);
    for (;;) {
      logCv_.wait(lock, [&] { return logStop_ || !logQueue_.empty(); });
      if (logQueue_.empty()) return;
      std::string line = std::move(logQueue_.front());
      logQueue_.pop_front();
      lock.unlock();
      http::ClientRequest req;
      req.method = "POST";
      req.url = base_ + "log";
      req.body = std::move(line);
      req.timeout = kLogTimeout;
      (void)client_->send(req);  // the log is a courtesy: its failures are nobody's business
      lock.lock();
    }
  });
}

Uploader::~Uploader() {
  {
    std::lock_guard lock(logMu_);
    logStop_ = true;
  }
  logCv_.notify_all();
}

SendResult<std::shared_ptr<Uploader>> Uploader::make(std::string_view address,
                                                     std::shared_ptr<http::HttpClient> client, Clock& clock) {
  auto base = normalize(address);
  if (!base) return std::unexpected(SendError::badAddress());
  return std::shared_ptr<Uploader>(new Uploader(*base, std::move(client), clock));
}

void Uploader::log(std::string line) {
  {
    std::lock_guard lock(logMu_);
    if (logStop_) return;
    logQueue_.push_back(std::move(line));
  }
  logCv_.notify_one();
}

http::ClientRequest Uploader::request(std::string_view path, std::string_view method, std::string body,
                                      bool json) const {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (json) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.timeout = kExchangeTimeout;
  req.readTimeout = kRequestTimeout;
  return req;
}

SendResult<std::string> Uploader::exchange(const http::ClientRequest& req) const {
  for (unsigned char c : req.url)
    if (c <= ' ' || c >= 0x7f) return std::unexpected(SendError::badAddress());
  auto res = client_->send(req);
  if (!res) return std::unexpected(SendError::network(res.error().text));
  if (res->status == 403) return std::unexpected(SendError::expired());
  if (res->status >= 200 && res->status <= 299) return std::move(res->body);
  std::string text = validUtf8(res->body) ? res->body : std::string();
  return std::unexpected(SendError::server(std::to_string(res->status) + " " + text));
}

SendResult<std::string> Uploader::call(std::string_view path, std::string_view method,
                                       const std::optional<std::string>& body, bool json) const {
  return exchange(request(path, method, body.value_or(std::string()), json));
}

SendResult<std::string> Uploader::retrying(const std::function<SendResult<std::string>()>& op) const {
  SendError last = SendError::network("unknown");
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    auto r = op();
    if (r) return r;
    if (r.error().kind == SendError::Kind::expired || r.error().kind == SendError::Kind::badAddress)
      return std::unexpected(r.error());
    last = r.error();
    clock_.sleepFor(std::chrono::milliseconds(600) * (attempt + 1));
  }
  return std::unexpected(last);
}

SendResult<PingReply> Uploader::ping() const {
  auto r = call("ping", "GET", std::nullopt, false);
  if (!r) return std::unexpected(r.error());
  json j = objectOf(*r);
  PingReply p;
  p.computer = j.contains("computer") && j["computer"].is_string() ? j["computer"].get<std::string>()
                                                                    : "your new computer";
  p.root = j.contains("root") && j["root"].is_string() ? j["root"].get<std::string>() : "";
  return p;
}

SendResult<std::set<size_t>> Uploader::alreadyThere(const std::vector<CheckEntry>& entries) const {
  std::set<size_t> have;
  for (size_t start = 0; start < entries.size(); start += kCheckBatch) {
    size_t end = std::min(entries.size(), start + kCheckBatch);
    json files = json::array();
    for (size_t i = start; i < end; i++) {
      json f = {{"p", entries[i].name}, {"s", entries[i].size}};
      if (entries[i].hash) f["h"] = *entries[i].hash;
      files.push_back(std::move(f));
    }
    std::string body = json{{"from", from_}, {"files", std::move(files)}}.dump();
    auto r = retrying([&] { return call("check", "POST", body, true); });
    if (!r) return std::unexpected(r.error());
    json j = objectOf(*r);
    if (!j.contains("have") || !j["have"].is_array()) continue;
    for (const auto& v : j["have"]) {
      if (!v.is_number_integer() && !v.is_number_unsigned()) continue;
      int64_t n = v.get<int64_t>();
      // An index outside the batch would name a file the receiver was never asked about.
      if (n < 0 || static_cast<size_t>(n) >= end - start) continue;
      have.insert(start + static_cast<size_t>(n));
    }
  }
  return have;
}

SendResult<void> Uploader::send(const std::filesystem::path& file, std::string_view as,
                                std::optional<TimePoint> modified, const SentFn& sent) const {
  std::string name = toUtf8(file.filename());
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::unexpected(SendError::read(name));
  auto sz = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(SendError::read(name));
  int64_t size = static_cast<int64_t>(sz);
  TimePoint when = clock_.now();
  if (modified) {
    when = *modified;
  } else if (auto m = fileMtimeUnix(file)) {
    when = TimePoint(std::chrono::seconds(*m));
  }
  int64_t ms = unixMillis(when);
  std::string query = "p=" + queryEscape(as) + "&s=" + std::to_string(size) + "&m=" + std::to_string(ms) +
                      "&f=" + queryEscape(from_);

  if (size <= kOneLimit) {
    auto f = File::open(file, File::Mode::Read);
    if (!f) return std::unexpected(SendError::read(name));
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      auto n = (*f)->pread(bytes.data() + got, bytes.size() - got, static_cast<int64_t>(got));
      if (!n || *n == 0) return std::unexpected(SendError::read(name));
      got += *n;
    }
    // The request holds the bytes once, for every attempt.
    auto req = request("one?" + query, "POST", std::move(bytes), false);
    auto r = retrying([&] { return exchange(req); });
    if (!r) return std::unexpected(r.error());
    sent(size);
    return {};
  }

  std::string startBody = json{{"name", name}, {"path", std::string(as)}, {"from", from_}, {"size", size},
                               {"modified", ms}}
                              .dump();
  auto r = retrying([&] { return call("start", "POST", startBody, true); });
  if (!r) return std::unexpected(r.error());
  json j = objectOf(*r);
  if (j.contains("skip") && j["skip"].is_boolean() && j["skip"].get<bool>()) {
    sent(size);
    return {};
  }
  if (!j.contains("id") || !j["id"].is_string()) return std::unexpected(SendError::server("no id"));
  std::string id = j["id"].get<std::string>();
  std::set<int64_t> have;
  if (j.contains("have") && j["have"].is_array())
    for (const auto& v : j["have"])
      if (v.is_number_integer() || v.is_number_unsigned()) have.insert(v.get<int64_t>());

  auto pieces = sendPieces(file, id, size, have, sent);
  if (!pieces) return pieces;
  auto fin = retrying([&] { return call("finish?id=" + queryEscape(id), "POST", std::nullopt, false); });
  if (!fin) return std::unexpected(fin.error());
  return {};
}

SendResult<void> Uploader::sendPieces(const std::filesystem::path& file, const std::string& id, int64_t size,
                                      const std::set<int64_t>& have, const SentFn& sent) const {
  std::string name = toUtf8(file.filename());
  int64_t count = (size + kPiece - 1) / kPiece;
  Counter counter;
  std::atomic<bool> stop{false};
  std::mutex errMu;
  std::optional<SendError> firstError;  // guarded by errMu
  auto failWith = [&](SendError e) {
    std::lock_guard lock(errMu);
    if (!firstError) firstError = std::move(e);
    stop = true;
  };
  auto worker = [&] {
    auto f = File::open(file, File::Mode::Read);
    if (!f) return failWith(SendError::read(name));
    std::string piece;
    while (!stop) {
      int64_t k = counter.next();
      if (k >= count) return;
      int64_t off = k * kPiece;
      int64_t len = std::min(kPiece, size - off);
      if (have.contains(off)) {
        sent(len);
        continue;
      }
      piece.resize(static_cast<size_t>(len));
      size_t got = 0;
      while (got < piece.size()) {
        auto n = (*f)->pread(piece.data() + got, piece.size() - got, off + static_cast<int64_t>(got));
        if (!n || *n == 0) return failWith(SendError::read(name));
        got += *n;
      }
      // The piece moves into the request and back, so a worker holds one piece, never two.
      auto req = request("chunk?id=" + queryEscape(id) + "&off=" + std::to_string(off), "PUT", std::move(piece), false);
      auto r = retrying([&] { return exchange(req); });
      piece = std::move(req.body);
      if (!r) return failWith(r.error());
      sent(len);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; i++) workers.emplace_back(worker);
  }
  if (firstError) return std::unexpected(*firstError);
  return {};
}

}  // namespace mac
