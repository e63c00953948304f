/*
 * Keeps the receiver reachable through the relay. relayLoop sleeps while sending from anywhere is
 * not in use; otherwise it calls relayOnce, records its failure and waits with a growing delay.
 * relayOnce dials the relay, asks it to upgrade the connection to a tunnel, then serves each
 * stream the relay opens in a job of its own through relayHandler. relayHandler opens each sealed
 * request with the paired phone's key, runs it against the phone routes and seals the answer. The
 * away lock is held only to copy the identity, to check use and to set online and problem.
 */
#include "pc/away/tunnel.h"

#include <functional>
#include <optional>
#include <thread>

#include "common/away_routes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/memory_http.h"
#include "common/reply.h"
#include "common/seal.h"
#include "common/tunnel.h"
#include "pc/app.h"
#include "pc/version.h"

using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  // A string that is all whitespace, or empty, gives an empty string rather than a bad substr.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

Error relayOnce(App& app, const RelayDialer& dial, std::stop_token stop) {
  std::string base = app.away.relayBase;
  auto url = http::parseUrl(base);
  // The base is parsed before dialling, so a bad URL fails without touching the network, and its
  // host is needed for the Host header.
  if (!url) return url.error();
  auto conn = dial(base);
  if (!conn) return Error{"can't reach the relay: " + conn.error().text};
  std::string home, secret;
  {
    // Home and secret are copied under the away lock so that the lock is not held while talking to
    // the relay.
    std::lock_guard lock(app.away.mu);
    home = app.away.home;
    secret = app.away.secret;
  }
  http::ClientRequest upgrade;
  upgrade.url = "/tunnel";
  upgrade.headers = {{"Host", url->host},     {"Upgrade", "pltunnel"}, {"Connection", "Upgrade"},
                     {"X-PL-Home", home},     {"X-PL-Secret", secret}, {"User-Agent", std::string("Pelorin ") + kVersion}};
  upgrade.timeout = 20s;
  // Caps how much of the relay's answer is read, so a refusal body stays small; at most 300 bytes
  // of it reach the problem text.
  upgrade.answerLimit = 64 * 1024;
  // Stopping ends the upgrade here (it closes the connection), then the tunnel.
  upgrade.cancel = std::make_shared<http::CancelToken>();
  Result<http::Upgraded> answer;
  {
    // This callback lives only while the upgrade runs; once the tunnel exists, a second callback
    // closes the session instead.
    std::stop_callback cancelOnStop(stop, [&upgrade] { upgrade.cancel->cancel(); });
    answer = http::upgradeStream(std::move(*conn), upgrade);
  }
  if (!answer) return Error{"relay didn't answer: " + answer.error().text};
  // Any status but 101 means the relay refused, for example a wrong secret. It is returned as
  // Refused, with the body trimmed: "  go away \n" becomes "go away".
  if (answer->response.status != 101)
    return Error{"relay said " + std::to_string(answer->response.status) + ": " +
                     trimmed(answer->response.body.substr(0, 300)),
                 ErrorKind::Refused};
  tunnel::Options opt;
  // The receiver takes the server role: the relay opens streams and the receiver only accepts
  // them.
  opt.role = tunnel::Role::Server;
  opt.clock = &app.clock;
  opt.remote = "relay";
  tunnel::Session session(std::move(answer->stream), opt);
  std::stop_callback endOnStop(stop, [&session] { session.close(); });
  {
    std::lock_guard lock(app.away.mu);
    // Online is set only after the upgrade succeeded; relayLoop clears it again when relayOnce
    // returns.
    app.away.online = true;
    app.away.problem.clear();
  }
  app.log.logf("connected to the relay: paired phones can send from anywhere");
  http::ConnectionOptions copt;
  copt.headerTimeout = 30s;
  for (;;) {
    auto stream = session.accept();
    // accept fails once the session ends, whether the relay closed it or stop closed it, and that
    // ends the loop.
    if (!stream) break;
    // Each stream is one connection of its own; it ends when the relay closes it, the tunnel ends
    // or the receiver stops.
    app.jobs.start("relayed stream", [&app, copt, s = std::shared_ptr<http::Stream>(std::move(*stream))](std::stop_token st) {
      // Stopping the job closes its stream, which ends serveConnection's blocking reads.
      std::stop_callback closeOnStop(st, [&s] { s->close(); });
      http::serveConnection(*s, [&app](http::Request& q, http::Response& r) { relayHandler(app, q, r); }, copt);
      s->close();
    });
  }
  std::string reason = session.wait();
  app.log.logf("relay connection ended: %v", reason);
  // Even a clean end is returned as an error of kind Closed, so relayLoop always records a problem
  // and retries.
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
      // While not in use, the loop wakes at least every 60 s, or sooner when woken, to check use
      // again.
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
    // An attempt that lasted over 60 s counts as a working connection, so the next wait starts
    // over at 2 s.
    Duration delay = app.clock.now() - began > 60s ? Duration(2s) : backoff;
    app.away.wake.wait(app.clock, delay, stop);
    // Doubling stops once the delay reaches 60 s. From 2 s the waits run 2, 4, 8, 16, 32, 64, then
    // stay at 64.
    backoff = delay < 60s ? delay * 2 : delay;
  }
}

void relayHandler(App& app, http::Request& req, http::Response& res) {
  auto route = away::awayRouteOf(req.path);
  if (!route) {
    http::notFound(res);
    return;
  }
  // Pairing by invite is served before any phone lookup, since a phone that is not yet paired has
  // no key to seal with.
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
  // The additional data binds the seal to the method and full target. A body sealed for one chunk
  // offset fails to open when it is sent to another.
  auto opened = away::unseal(*key, *body, away::requestAad(req.method, req.target));
  if (!opened) {
    jsonErr(app, res, 400, "piece damaged on the way");
    return;
  }
  // The sealed copy is freed before the inner route runs, so a request of up to one largest piece
  // is not held twice.
  body->clear();
  body->shrink_to_fit();
  std::string replyAad = away::replyAad(req.target);
  res.setHeader("Content-Type", "application/octet-stream");
  if (*route == away::AwayRoute::Direct) {
    res.status = 200;
    // The replace error handler keeps a text that is not valid UTF-8 from throwing while the
    // address list is written out.
    res.body = away::seal(*key, directInfo(app).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                          replyAad);
    return;
  }
  // The seal said which phone this is: the phone's own routes take it without a token.
  http::MemoryRequest inner(req.method, req.path + "?" + req.rawQuery, std::move(*opened));
  inner.remote = "away:" + phoneId.substr(0, 8);
  inner.transport = http::Transport::Tunnel;
  // Only a User-Agent and the Content-Type reach the inner request; the relay's own headers, such
  // as X-PL-Phone, stay out.
  inner.headers = {{"User-Agent", name + " (from anywhere)"}};
  if (req.hasHeader("Content-Type")) inner.headers.push_back({"Content-Type", req.header("Content-Type")});
  http::Response recorder;
  app.phoneRoutes->serve(inner, recorder);
  // A 204 becomes 200 because the sealed reply always has a body, even for an empty answer; the
  // tests expect 28 bytes.
  res.status = recorder.status == 204 ? 200 : recorder.status;
  res.body = away::seal(*key, recorder.body, replyAad);
}
