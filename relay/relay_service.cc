/*
 * Relays phone requests to home computers over tunnels those computers keep open. A computer sends
 * GET /tunnel with Upgrade: pltunnel, X-PL-Home and X-PL-Secret; admit registers the home's secret
 * hash on first use, saving it to the state file, and afterwards requires the same secret. The
 * upgraded connection becomes a tunnel::Session stored in homes_, replacing and closing any
 * earlier one. A phone request on an away route names its home in X-PL-Home; forward checks its
 * size, the session, the in-flight count and the daily byte allowance under mu_, then carries it
 * over a fresh tunnel stream with a restricted set of headers and returns the answer. mu_ guards
 * secrets_ and homes_; the tunnel exchange itself runs outside it.
 */
#include "relay/relay_service.h"


#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/away_routes.h"
#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/reply.h"
#include "common/seal.h"

namespace relay {

namespace {

// Exactly n lowercase hex digits; uppercase is rejected, so "AB..." and "ab..." cannot be
// registered as two homes.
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

// "64 GiB", "512 MiB", "1500 bytes": what a limit says to a person.
std::string sizeText(int64_t bytes) {
  // 64 GiB (1 << 36 bytes) gives "64 GiB"; 1.5 GiB is not whole GiB and gives "1536 MiB".
  if (bytes >= (int64_t(1) << 30) && bytes % (int64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (int64_t(1) << 20) && bytes % (int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// "5 h 12 min", "40 min".
std::string durationText(std::chrono::minutes m) {
  // 312 minutes give "5 h 12 min", 120 give "2 h", 40 give "40 min".
  auto h = m.count() / 60, min = m.count() % 60;
  if (h == 0) return std::to_string(min) + " min";
  return std::to_string(h) + " h" + (min ? " " + std::to_string(min) + " min" : "");
}

}  // namespace

Service::Service(std::filesystem::path state, Limits limits, Clock* clock)
    : state_(std::move(state)), limits_(limits), clock_(clock ? *clock : realClock()) {
  // An empty path keeps registrations in memory only: nothing is loaded or saved.
  if (state_.empty()) return;
  if (auto text = readFileText(state_)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // The file maps home id to the SHA-256 hex of its secret; non-string values are skipped, and
    // an unreadable or malformed file starts with no homes.
    if (j.is_object() && j.contains("homes") && j["homes"].is_object())
      for (auto& [home, hash] : j["homes"].items())
        if (hash.is_string()) secrets_[home] = hash.get<std::string>();
  }
}

// The caller holds mu_; a failed write is ignored, so the registration lives on in memory.
void Service::saveLocked() {
  if (state_.empty()) return;
  nlohmann::json j{{"homes", secrets_}};
  (void)writePrivateFileAtomic(state_, j.dump(1) + "\n");
}

std::string Service::admit(const std::string& home, const std::string& secret) {
  // Home ids are 32 lowercase hex digits and secrets 64; the hash is computed before taking the
  // lock.
  if (!hexOfLength(home, 32) || !hexOfLength(secret, 64)) return "bad home id or secret";
  std::string hash = sha256Hex(secret);
  std::lock_guard lock(mu_);
  auto it = secrets_.find(home);
  // The first tunnel for an unknown home registers the secret it brings.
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
  http::serveConnection(std::move(conn), [this](http::Request& q, http::Response& r) {
    // Only GET /tunnel with this Upgrade value opens a tunnel; every other request goes to handle.
    if (q.method == "GET" && q.target == "/tunnel" && http::iequals(q.header("Upgrade"), "pltunnel"))
      return tunnelUpgrade(q, r);
    handle(q, r);
  });
}

void Service::tunnelUpgrade(http::Request& req, http::Response& res) {
  std::string home = req.header("X-PL-Home");
  std::string why = admit(home, req.header("X-PL-Secret"));
  if (!why.empty()) {
    // After a refusal the connection is closed; logs show only the first 8 characters of the home
    // id.
    res.closeConnection = true;
    http::sendText(res, 403, why);
    logLine("refused a tunnel for home " + home.substr(0, 8) + ": " + why);
    return;
  }
  res.status = 101;
  res.headers = {{"Upgrade", "pltunnel"}, {"Connection", "Upgrade"}};
  // The upgrade callback runs on the raw connection once the 101 is sent; on the tunnel the relay
  // takes the Client role.
  res.upgrade = [this, home](std::unique_ptr<http::Stream> conn) {
    tunnel::Options opt;
    opt.role = tunnel::Role::Client;
    auto session = std::make_shared<tunnel::Session>(std::move(conn), opt);
    std::shared_ptr<tunnel::Session> old;
    {
      std::lock_guard lock(mu_);
      // The swap is done under the lock and the old session is closed outside it.
      old = std::exchange(homes_[home].session, session);
    }
    if (old) old->close();
    logLine("home " + home.substr(0, 8) + " connected");
    // Blocks for the whole life of the session.
    std::string reason = session->wait();
    {
      std::lock_guard lock(mu_);
      auto it = homes_.find(home);
      // Clears the entry only if it still holds this session, so a newer tunnel that replaced it
      // stays.
      if (it != homes_.end() && it->second.session == session) it->second.session.reset();
    }
    logLine("home " + home.substr(0, 8) + " disconnected: " + reason);
  };
}

void Service::handle(http::Request& req, http::Response& res) {
  if (req.path == "/invite") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = invitePage();
    return;
  }
  // Only paths awayRouteOf accepts are carried; others get 404.
  if (!away::awayRouteOf(req.path)) return http::notFound(res);
  std::string home = req.header("X-PL-Home");
  if (!hexOfLength(home, 32)) return http::sendText(res, 400, "which home? (X-PL-Home)");
  forward(home, req, res);
}

void Service::forward(const std::string& home, http::Request& req, http::Response& res) {
  // A request without Content-Length counts as 0 bytes.
  int64_t length = req.contentLength.value_or(0);
  // The body isn't read, so the connection is closed after the 413.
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
    // At streamsPerHome requests in flight the home gets a 503, which the phone client tries
    // again.
    if (h.inFlight >= limits_.streamsPerHome) return http::sendText(res, 503, "too many requests at once");
    if (limits_.bytesPerDay > 0) {
      TimePoint now = clock_.now();
      // The day starts at the first counted request and lasts 24 hours from there, not a calendar
      // day.
      if (!h.dayStarted || now - *h.dayStarted >= std::chrono::hours(24)) {
        h.dayStarted = now;
        h.bytesToday = 0;
      }
      // With a 64 GiB limit, 100 bytes left and a 200-byte request, it is refused; Retry-After
      // gives the rest of the window in seconds, rounded up to whole minutes.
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
  // Undoes the ++inFlight below on every return path, never going below zero.
  struct Release {
    Service* s;
    std::string home;
    ~Release() {
      std::lock_guard lock(s->mu_);
      if (auto it = s->homes_.find(home); it != s->homes_.end() && it->second.inFlight) --it->second.inFlight;
    }
  } release{this, home};

  // Each request gets its own stream on the session.
  auto stream = session->open();
  if (!stream) return http::sendText(res, 502, "the computer's connection ended");
  // The request goes on unchanged but for its headers: only these pass.
  http::ClientRequest out;
  out.method = req.method;
  out.url = req.target;
  // Host is fixed and only these three headers pass, so X-PL-Home and anything else stay at the
  // relay.
  out.headers = {{"Host", "relay"}};
  for (const char* name : {"X-PL-Phone", "X-PL-Pub", "Content-Type"})
    if (req.hasHeader(name)) out.headers.push_back({name, req.header(name)});
  bool cutShort = false;
  // The phone's body is streamed through with its declared length; cutShort records that the
  // phone's side ended or failed, so the failure is answered with 400 rather than 502.
  out.bodyReader = http::ClientRequest::ReadBody{[&](char* buf, size_t n) -> Result<size_t> {
                                                   auto got = req.readSome(buf, n);
                                                   if (!got || *got == 0) cutShort = true;
                                                   return got;
                                                 },
                                                 length};
  out.timeout = std::chrono::milliseconds(0);  // the tunnel's own keep-alive ends a dead computer
  // Answers are held to the same size limit as requests.
  out.answerLimit = limits_.bodyBytes;
  auto answer = http::exchange(**stream, out);
  (*stream)->close();
  if (!answer) {
    res.closeConnection = true;
    if (cutShort) return http::sendText(res, 400, "request body cut short");
    return http::sendText(res, 502, "the computer's connection ended");
  }
  res.status = answer->status;
  if (std::string type = answer->header("Content-Type"); !type.empty()) res.setHeader("Content-Type", type);
  std::string body = std::move(answer->body);
  {
    std::lock_guard lock(mu_);
    // Answer bytes are added after carrying and not checked here; only later requests see them
    // against the limit.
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
