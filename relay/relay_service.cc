#include "relay/relay_service.h"


#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/away_routes.h"
#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/http_server.h"
#include "common/reply.h"
#include "common/seal.h"

namespace relay {

namespace {

bool hexOfLength(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

void logLine(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

// A stream whose first bytes were already read (the request header the relay looked at).
class Prefixed final : public http::Stream {
 public:
  Prefixed(std::string head, std::unique_ptr<http::Stream> s) : head_(std::move(head)), s_(std::move(s)) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return s_->readSome(buf, n);
  }
  Result<void> writeAll(std::string_view d) override { return s_->writeAll(d); }
  void setReadDeadline(Deadline d) override { s_->setReadDeadline(d); }
  void close() override { s_->close(); }
  http::Transport transport() const override { return s_->transport(); }
  std::string remote() const override { return s_->remote(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<http::Stream> s_;
};

struct Head {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  int status = 0;
  std::string rest;  // bytes after the header
};

// Reads one HTTP header (a request or an answer) from the stream.
Result<Head> readHead(http::Stream& s, std::string already = {}) {
  std::string buf = std::move(already);
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 32 * 1024) return fail("header too large", ErrorKind::TooBig);
    auto n = s.readSome(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("connection closed", ErrorKind::Closed);
    buf.append(chunk, *n);
  }
  Head h;
  std::string text = buf.substr(0, end);
  h.rest = buf.substr(end + 4);
  size_t eol = text.find("\r\n");
  std::string first = text.substr(0, eol);
  size_t a = first.find(' '), b = first.find(' ', a + 1);
  if (a == std::string::npos) return fail("malformed header", ErrorKind::Invalid);
  if (first.starts_with("HTTP/")) {
    h.status = std::atoi(first.substr(a + 1, 3).c_str());
  } else {
    h.method = first.substr(0, a);
    h.target = first.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  while (eol != std::string::npos) {
    size_t next = text.find("\r\n", eol + 2);
    std::string line = text.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      h.headers[name] = trimSpace(line.substr(colon + 1));
    }
    eol = next;
  }
  return h;
}

// "64 GiB", "512 MiB", "1500 bytes": what a limit says to a person.
std::string sizeText(int64_t bytes) {
  if (bytes >= (int64_t(1) << 30) && bytes % (int64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (int64_t(1) << 20) && bytes % (int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// "5 h 12 min", "40 min".
std::string durationText(std::chrono::minutes m) {
  auto h = m.count() / 60, min = m.count() % 60;
  if (h == 0) return std::to_string(min) + " min";
  return std::to_string(h) + " h" + (min ? " " + std::to_string(min) + " min" : "");
}

}  // namespace

Service::Service(std::filesystem::path state, Limits limits, Clock* clock)
    : state_(std::move(state)), limits_(limits), clock_(clock ? *clock : realClock()) {
  if (state_.empty()) return;
  if (auto text = readFileText(state_)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("homes") && j["homes"].is_object())
      for (auto& [home, hash] : j["homes"].items())
        if (hash.is_string()) secrets_[home] = hash.get<std::string>();
  }
}

void Service::saveLocked() {
  if (state_.empty()) return;
  nlohmann::json j{{"homes", secrets_}};
  (void)writePrivateFileAtomic(state_, j.dump(1) + "\n");
}

std::string Service::admit(const std::string& home, const std::string& secret) {
  if (!hexOfLength(home, 32) || !hexOfLength(secret, 64)) return "bad home id or secret";
  std::string hash = sha256Hex(secret);
  std::lock_guard lock(mu_);
  auto it = secrets_.find(home);
  if (it == secrets_.end()) {
    secrets_[home] = hash;
    saveLocked();
    return "";
  }
  // Both sides are digests of equal length: the comparison takes the same time wherever they differ.
  return away::constantTimeEqual(it->second, hash) ? "" : "this home is registered with another secret";
}

size_t Service::homesOnline() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [id, h] : homes_)
    if (h.session && !h.session->ended()) ++n;
  return n;
}

void Service::serve(std::unique_ptr<http::Stream> conn) {
  conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  auto head = readHead(*conn);
  if (!head) return conn->close();
  auto header = [&](const char* n) { return head->headers.contains(n) ? head->headers[n] : std::string(); };
  if (head->method == "GET" && head->target == "/tunnel" && http::iequals(header("upgrade"), "pltunnel")) {
    std::string home = header("x-pl-home");
    std::string why = admit(home, header("x-pl-secret"));
    if (!why.empty()) {
      std::string body = why + "\n";
      (void)conn->writeAll("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      logLine("refused a tunnel for home " + home.substr(0, 8) + ": " + why);
      return conn->close();
    }
    if (!conn->writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: pltunnel\r\nConnection: Upgrade\r\n\r\n")) return;
    conn->setReadDeadline(std::nullopt);
    tunnel::Options opt;
    opt.role = tunnel::Role::Client;
    auto session = std::make_shared<tunnel::Session>(std::move(conn), opt, std::move(head->rest));
    std::shared_ptr<tunnel::Session> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(homes_[home].session, session);
    }
    if (old) old->close();
    logLine("home " + home.substr(0, 8) + " connected");
    std::string reason = session->wait();
    {
      std::lock_guard lock(mu_);
      auto it = homes_.find(home);
      if (it != homes_.end() && it->second.session == session) it->second.session.reset();
    }
    logLine("home " + home.substr(0, 8) + " disconnected: " + reason);
    return;
  }
  // Rebuild the header already read so the connection loop sees the request whole.
  conn->setReadDeadline(std::nullopt);
  std::string again = head->method + " " + head->target + " HTTP/1.1\r\n";
  for (auto& [n, v] : head->headers) again += n + ": " + v + "\r\n";
  again += "\r\n" + head->rest;
  Prefixed stream(std::move(again), std::move(conn));
  http::serveConnection(stream, [this](http::Request& q, http::Response& r) { handle(q, r); });
  stream.close();
}

void Service::handle(http::Request& req, http::Response& res) {
  if (req.path == "/invite") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = invitePage();
    return;
  }
  if (!away::awayRouteOf(req.path)) return http::notFound(res);
  std::string home = req.header("X-PL-Home");
  if (!hexOfLength(home, 32)) return http::sendText(res, 400, "which home? (X-PL-Home)");
  forward(home, req, res);
}

void Service::forward(const std::string& home, http::Request& req, http::Response& res) {
  int64_t length = req.contentLength.value_or(0);
  if (length > limits_.bodyBytes) {
    res.closeConnection = true;
    return http::sendText(res, 413, "request too large");
  }
  std::shared_ptr<tunnel::Session> session;
  {
    std::lock_guard lock(mu_);
    auto it = homes_.find(home);
    if (it == homes_.end() || !it->second.session || it->second.session->ended())
      return http::sendText(res, 503, "that computer is not connected to the relay right now");
    Home& h = it->second;
    if (h.inFlight >= limits_.streamsPerHome) return http::sendText(res, 503, "too many requests at once");
    if (limits_.bytesPerDay > 0) {
      TimePoint now = clock_.now();
      if (!h.dayStarted || now - *h.dayStarted >= std::chrono::hours(24)) {
        h.dayStarted = now;
        h.bytesToday = 0;
      }
      if (h.bytesToday + length > limits_.bytesPerDay) {
        auto left = std::chrono::ceil<std::chrono::minutes>(*h.dayStarted + std::chrono::hours(24) - now);
        res.setHeader("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
        // The connection stays: the body, at most one piece, is read and dropped after the answer,
        // so the phone, still sending it, reads this text instead of a broken connection.
        logLine("home " + home.substr(0, 8) + " is over its bytes for the day");
        return http::sendText(res, 429, "this computer has sent " + sizeText(limits_.bytesPerDay) +
                                            " through this relay today, as much as it allows; sending through it "
                                            "goes on in " + durationText(left) +
                                            " (or send from home, or through the computer's own free route)");
      }
      h.bytesToday += length;  // counted before it is carried, so requests at once cannot pass the limit
    }
    ++h.inFlight;
    session = h.session;
  }
  struct Release {
    Service* s;
    std::string home;
    ~Release() {
      std::lock_guard lock(s->mu_);
      if (auto it = s->homes_.find(home); it != s->homes_.end() && it->second.inFlight) --it->second.inFlight;
    }
  } release{this, home};

  auto stream = session->open();
  if (!stream) return http::sendText(res, 502, "the computer's connection ended");
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: relay\r\n";
  for (const char* name : {"X-PL-Phone", "X-PL-Pub", "Content-Type"})
    if (req.hasHeader(name)) head += std::string(name) + ": " + req.header(name) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  auto broken = [&](const std::string&) {
    (*stream)->close();
    res.closeConnection = true;
    http::sendText(res, 502, "the computer's connection ended");
  };
  if (auto w = (*stream)->writeAll(head); !w) return broken(w.error().text);
  std::string buf(256 * 1024, '\0');
  int64_t sent = 0;
  while (sent < length) {
    auto n = req.readSome(buf.data(), size_t(std::min<int64_t>(buf.size(), length - sent)));
    if (!n || *n == 0) {
      (*stream)->close();
      res.closeConnection = true;
      return http::sendText(res, 400, "request body cut short");
    }
    if (auto w = (*stream)->writeAll(std::string_view(buf.data(), *n)); !w) return broken(w.error().text);
    sent += int64_t(*n);
  }
  auto answer = readHead(**stream);
  if (!answer || answer->status == 0) return broken("no answer");
  res.status = answer->status;
  if (answer->headers.contains("content-type")) res.setHeader("Content-Type", answer->headers["content-type"]);
  int64_t want = answer->headers.contains("content-length") ? std::atoll(answer->headers["content-length"].c_str()) : -1;
  std::string body = std::move(answer->rest);
  char chunk[64 * 1024];
  while (want < 0 || int64_t(body.size()) < want) {
    auto n = (*stream)->readSome(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    body.append(chunk, *n);
    if (int64_t(body.size()) > limits_.bodyBytes) return broken("answer too large");
  }
  if (want >= 0 && int64_t(body.size()) < want) return broken("answer cut short");
  if (want >= 0) body.resize(size_t(want));
  (*stream)->close();
  {
    std::lock_guard lock(mu_);
    if (auto it = homes_.find(home); it != homes_.end()) it->second.bytesToday += int64_t(body.size());
  }
  res.body = std::move(body);
}

std::string invitePage() {
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pelorin invite</title>
<style>body{font:16px system-ui,sans-serif;max-width:32em;margin:2em auto;padding:0 1em}code{word-break:break-all}</style>
</head><body>
<h1>Send photos from anywhere</h1>
<p id="who">This invite pairs your phone with a computer running Pelorin.</p>
<p><a id="open" href="#">Open in the Pelorin app</a></p>
<p>Or copy this invite into the app: <code id="link"></code></p>
<script>
  const v = new URLSearchParams(location.hash.slice(1));
  const ok = ['c', 'h', 'k', 'n', 'r'].every((k) => v.get(k));
  if (ok) {
    document.getElementById('who').textContent = 'This invite pairs your phone with ' + v.get('n') + '.';
    document.getElementById('open').href = 'pelorin://invite?' + v.toString();
    document.getElementById('link').textContent = location.href;
  } else {
    document.getElementById('who').textContent = 'This invite link is incomplete. Ask for a new one.';
  }
</script>
</body></html>
)";
}

}  // namespace relay
