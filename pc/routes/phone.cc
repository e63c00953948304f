/*
 * Builds the phone's route table and the "/p/" gate in front of it. A request under "/p/" first
 * meets phoneGate, which checks the token and passes on the rest of the path. The table's arrival
 * hook then records the phone's host in app.state before the matching handler runs. The handlers
 * read or write app.state under its mutex, log through app.log, or forward to the shared upload
 * and pairing handlers bound to the App.
 */
#include "pc/routes/phone.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/reply.h"
#include "common/text.h"
#include "pc/app.h"
#include "pc/eventlog.h"
#include "pc/handlers.h"
#include "pc/version.h"

namespace embedded {
std::string_view phonePage();
}

namespace {
constexpr const char* kExpired = "This link has expired. Scan the QR code on the computer again.";

// Returns the path below the token, or answers 403 itself and returns nothing. With token
// "0123456789", "/p/0123456789/ping" yields "/ping". Both "/p/0123456789" and "/p/" have no slash
// after the token and are refused like a wrong token.
std::optional<std::string> phoneGate(App& app, http::Request& req, http::Response& res) {
  std::string rest = req.path.substr(3);  // after "/p/"
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.substr(0, slash) != app.token) {
    app.log.logf("old or wrong code used from %s: %s", req.remote, req.path);
    http::sendText(res, 403, kExpired);
    return std::nullopt;
  }
  // The slash is kept, so the table below matches "/" or "/ping" as if it were mounted at the
  // root.
  return rest.substr(slash);
}

// Every request the phone's own routes take, from home or from away, is a phone heard from.
void phoneHeard(App& app, http::Request& req) {
  std::string host = req.remoteHost();
  std::lock_guard lock(app.state.mu);
  // Only a host not seen before is logged; later requests from the same phone just move its
  // timestamp.
  if (!app.state.phonesSeen.contains(host)) app.log.logLater("phone connected from %s (%s)", host, req.header("User-Agent"));
  app.state.phonesSeen[host] = app.clock.now();
}

void servePhonePage(App&, http::Request&, http::Response& res) {
  std::string page(embedded::phonePage());
  replaceAll(page, "{{VER}}", kVersion);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(page);
}

void phoneLog(App& app, http::Request& req, http::Response& res) {
  // When the body yields no value, the report is logged as empty text.
  std::string text = req.readBody(2000).value_or("");
  app.log.logf("phone %s reported: %s", req.remoteHost(), text);
  {
    std::lock_guard lock(app.state.mu);
    // The phone's reports drive the picker state. "picker opened" stamps the time and "picker
    // returned" resets it to the default TimePoint; any other text is only logged.
    if (text.starts_with("picker opened")) app.state.pickerOpenedAt = app.clock.now();
    else if (text.starts_with("picker returned")) app.state.pickerOpenedAt = TimePoint{};
  }
  // 204: the phone gets no body back.
  res.status = 204;
}

void phonePing(App& app, http::Request&, http::Response& res) {
  http::sendJson(res, 200, {{"computer", app.env.hostName()}});
}

// Adapts the shared pair handler to the AppHandler shape, fixing the kind to pairing from home.
void pairAtHome(App& app, http::Request& req, http::Response& res) { pair(app, req, res, PairKind::AtHome); }
}  // namespace

std::shared_ptr<const http::RouteTable> makePhoneRoutes(App& app) {
  // withApp turns a handler that takes the App into a plain route handler that captures app by
  // reference, so the App must outlive the table.
  auto bind = [&app](AppHandler h) { return withApp(app, h); };
  auto phone = std::make_shared<http::RouteTable>();
  // Runs for every request the table takes, whether it came through the gate or was handed to the
  // table directly.
  phone->setArrivalHook([&app](http::Request& q) { phoneHeard(app, q); });
  // Served on their own (an away phone's request), the routes report their own failures.
  phone->setErrorHook([&app](const http::Request& q, int status, const std::string& what) {
    logRouteError(app.log, q, status, what);
  });
  phone->addExact("/", bind(servePhonePage));
  phone->add("/log", bind(phoneLog));
  phone->add("/ping", bind(phonePing));
  phone->add("/start", bind(startUpload));
  phone->add("/chunk", bind(putChunk));
  phone->add("/finish", bind(finishUpload));
  // Sending from anywhere: what a phone uses while at home.
  phone->add("/away-info", bind(awayInfo));
  phone->add("/away-pair", bind(pairAtHome));
  return phone;
}

void addPhoneRoute(App& app, http::RouteTable& routes) {
  // The gate's result decides whether app.phoneRoutes sees the request. The same shared table is
  // reused, not rebuilt, for each registration.
  routes.addTable("/p/", [&app](http::Request& q, http::Response& r) { return phoneGate(app, q, r); }, app.phoneRoutes);
}
