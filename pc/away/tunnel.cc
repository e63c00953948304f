#include "pc/away/tunnel.h"

#include <functional>
#include <optional>
#include <thread>

#include "common/away_routes.h"
#include "common/http_server.h"
#include "common/memory_http.h"
#include "common/reply.h"
#include "common/seal.h"
#include "common/tunnel.h"
#include "pc/app.h"
#include "pc/version.h"

using namespace std::chrono_literals;

Result<RelayUrl> parseRelayUrl(const std::string& base) {
  size_t sep = base.find("://");
  if (sep == std::string::npos || sep == 0) return fail("parse \"" + base + "\": missing protocol scheme");
  std::string scheme = base.substr(0, sep);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = base.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  RelayUrl u;
  u.tls = scheme == "https";
  u.port = u.tls ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return fail("parse \"" + base + "\": missing ']' in host");
    u.host = authority.substr(1, end - 1);
    if (end + 1 < authority.size()) {
      if (authority[end + 1] != ':') return fail("parse \"" + base + "\": invalid port");
      u.port = authority.substr(end + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("parse \"" + base + "\": no host");
  if (u.port.empty() || u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos)
    return fail("parse \"" + base + "\": invalid port \":" + u.port + "\"");
  return u;
}

namespace {

// Reads the upgrade answer's header: status and the bytes that came behind it. Anything that is
// not an HTTP answer fails.
struct Answer {
  int status = 0;
  int64_t contentLength = -1;
  std::string rest;  // bytes after the header
};

Result<Answer> readAnswer(http::Stream& s) {
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 16 * 1024) return fail("malformed HTTP response");
    auto n = s.readSome(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(buf.empty() ? "EOF" : "unexpected EOF");
    buf.append(chunk, *n);
    if (buf.size() >= 5 && !buf.starts_with("HTTP/")) return fail("malformed HTTP response " + buf.substr(0, 40));
  }
  Answer a;
  std::string head = buf.substr(0, end);
  a.rest = buf.substr(end + 4);
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return fail("malformed HTTP response");
  for (int k = 9; k < 12; ++k)
    if (!std::isdigit(static_cast<unsigned char>(head[k]))) return fail("malformed HTTP status code");
  a.status = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && http::iequals(line.substr(0, colon), "content-length"))
      a.contentLength = std::atoll(line.substr(colon + 1).c_str());
    pos = next;
  }
  return a;
}

std::string trimmed(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

Error relayOnce(App& app, const RelayDialer& dial, std::stop_token stop) {
  std::string base = app.away.relayBase;
  auto url = parseRelayUrl(base);
  if (!url) return url.error();
  auto conn = dial(base);
  if (!conn) return Error{"can't reach the relay: " + conn.error().text};
  // Stopping closes the connection: while upgrading here, then as the tunnel's.
  std::optional<std::stop_callback<std::function<void()>>> closeOnStop;
  closeOnStop.emplace(stop, [raw = conn->get()] { raw->close(); });
  std::string home, secret;
  {
    std::lock_guard lock(app.away.mu);
    home = app.away.home;
    secret = app.away.secret;
  }
  std::string upgrade = "GET /tunnel HTTP/1.1\r\nHost: " + url->host +
                        "\r\nUpgrade: pltunnel\r\nConnection: Upgrade\r\nX-PL-Home: " + home +
                        "\r\nX-PL-Secret: " + secret + "\r\nUser-Agent: Pelorin " + kVersion + "\r\n\r\n";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  (*conn)->setReadDeadline(deadline);
  if (auto w = (*conn)->writeAll(upgrade); !w) return Error{"relay didn't answer: " + w.error().text};
  auto answer = readAnswer(**conn);
  if (!answer) {
    (*conn)->close();
    return Error{"relay didn't answer: " + answer.error().text};
  }
  if (answer->status != 101) {
    std::string body = answer->rest;
    size_t want = answer->contentLength >= 0 ? std::min<size_t>(300, size_t(answer->contentLength)) : 300;
    char chunk[300];
    while (body.size() < want) {
      auto n = (*conn)->readSome(chunk, want - body.size());
      if (!n || *n == 0) break;
      body.append(chunk, *n);
    }
    (*conn)->close();
    return Error{"relay said " + std::to_string(answer->status) + ": " + trimmed(body.substr(0, 300)), ErrorKind::Refused};
  }
  (*conn)->setReadDeadline(std::nullopt);
  tunnel::Options opt;
  opt.role = tunnel::Role::Server;
  opt.clock = &app.clock;
  opt.remote = "relay";
  closeOnStop.reset();
  tunnel::Session session(std::move(*conn), opt, std::move(answer->rest));
  std::stop_callback endOnStop(stop, [&session] { session.close(); });
  {
    std::lock_guard lock(app.away.mu);
    app.away.online = true;
    app.away.problem.clear();
  }
  app.log.logf("connected to the relay: paired phones can send from anywhere");
  http::ConnectionOptions copt;
  copt.headerTimeout = 30s;
  for (;;) {
    auto stream = session.accept();
    if (!stream) break;
    // Each stream is one connection of its own; it ends when the relay closes it, the tunnel ends
    // or the receiver stops.
    app.jobs.start("relayed stream", [&app, copt, s = std::shared_ptr<http::Stream>(std::move(*stream))](std::stop_token st) {
      std::stop_callback closeOnStop(st, [&s] { s->close(); });
      http::serveConnection(*s, [&app](http::Request& q, http::Response& r) { relayHandler(app, q, r); }, copt);
      s->close();
    });
  }
  std::string reason = session.wait();
  app.log.logf("relay connection ended: %v", reason);
  return Error{reason, ErrorKind::Closed};
}

void relayLoop(App& app, const RelayDialer& dial, std::stop_token stop) {
  Duration backoff = 2s;
  while (!stop.stop_requested()) {
    bool inUse;
    {
      std::lock_guard lock(app.away.mu);
      inUse = app.away.inUseLocked();
    }
    if (!inUse) {
      app.away.wake.wait(app.clock, 60s, stop);
      continue;
    }
    TimePoint began = app.clock.now();
    Error err = relayOnce(app, dial, stop);
    {
      std::lock_guard lock(app.away.mu);
      app.away.online = false;
      app.away.problem = err.text;
    }
    Duration delay = app.clock.now() - began > 60s ? Duration(2s) : backoff;
    app.away.wake.wait(app.clock, delay, stop);
    backoff = delay < 60s ? delay * 2 : delay;
  }
}

void relayHandler(App& app, http::Request& req, http::Response& res) {
  auto route = away::awayRouteOf(req.path);
  if (!route) {
    http::notFound(res);
    return;
  }
  if (*route == away::AwayRoute::Pairing) {
    pair(app, req, res, PairKind::ByInvite);
    return;
  }
  std::string phoneId = req.header("X-PL-Phone");
  std::string name;
  auto key = phoneKeyOf(app, phoneId, &name);
  if (!key) {
    http::sendText(res, 403, kNotPaired);
    return;
  }
  auto body = req.readBody(static_cast<size_t>(away::kMaxSealedBody));
  if (!body) {
    jsonErr(app, res, 400, "piece interrupted: " + body.error().text);
    return;
  }
  auto opened = away::unseal(*key, *body, away::requestAad(req.method, req.target));
  if (!opened) {
    jsonErr(app, res, 400, "piece damaged on the way");
    return;
  }
  body->clear();
  body->shrink_to_fit();
  std::string replyAad = away::replyAad(req.target);
  res.setHeader("Content-Type", "application/octet-stream");
  if (*route == away::AwayRoute::Direct) {
    res.status = 200;
    res.body = away::seal(*key, directInfo(app).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                          replyAad);
    return;
  }
  // The seal said which phone this is: the phone's own routes take it without a token.
  http::MemoryRequest inner(req.method, req.path + "?" + req.rawQuery, std::move(*opened));
  inner.remote = "away:" + phoneId.substr(0, 8);
  inner.transport = http::Transport::Tunnel;
  inner.headers = {{"User-Agent", name + " (from anywhere)"}};
  if (req.hasHeader("Content-Type")) inner.headers.push_back({"Content-Type", req.header("Content-Type")});
  http::Response recorder;
  app.phoneRoutes->serve(inner, recorder);
  res.status = recorder.status == 204 ? 200 : recorder.status;
  res.body = away::seal(*key, recorder.body, replyAad);
}
