/*
 * Serves everything a phone asks for under /p/<token>/. A wrong token gets 403. Otherwise the
 * phone's last contact is recorded, and the sub-path is handed to the page, log, ping, upload or
 * away handlers.
 */
#include <nlohmann/json.hpp>

#include "common/reply.h"
#include "pc/app.h"
#include "pc/handlers.h"
#include "pc/version.h"

namespace embedded {
// Returns the phone page as built into the program.
std::string_view phonePage();
}

namespace {
constexpr const char* kExpired = "This link has expired. Scan the QR code on the computer again.";

// pos moves past the inserted text, so a replacement that contains from is not scanned again.
// Replacing "{{VER}}" in "a{{VER}}b" with "1" gives "a1b".
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Sub-paths of sending from anywhere that a phone uses at home.
bool offerToAway(App& app, const std::string& sub, http::Request& req, http::Response& res) {
  if (sub == "away-info") {
    awayInfo(app, req, res);
    return true;
  }
  if (sub == "away-pair") {
    pair(app, req, res, PairKind::AtHome);
    return true;
  }
  return false;
}
}  // namespace

void phone(App& app, http::Request& req, http::Response& res) {
  // The route only sends paths that begin with "/p/" here, so the first three characters are
  // dropped.
  std::string rest = req.path.substr(3);  // after "/p/"
  size_t slash = rest.find('/');
  // A path with no slash after the token, such as "/p/abc", is refused as well.
  if (slash == std::string::npos || rest.substr(0, slash) != app.token) {
    app.log.logf("old or wrong code used from %s: %s", req.remote, req.path);
    http::sendText(res, 403, kExpired);
    return;
  }
  std::string sub = rest.substr(slash + 1);
  std::string host = req.remoteHost();
  {
    std::lock_guard lock(app.state.mu);
    // The connection is logged only the first time each host is seen. After that, only its time is
    // updated.
    if (!app.state.phonesSeen.contains(host)) app.log.logLater("phone connected from %s (%s)", host, req.header("User-Agent"));
    app.state.phonesSeen[host] = app.clock.now();
  }

  if (sub.empty()) {
    std::string page(embedded::phonePage());
    replaceAll(page, "{{VER}}", kVersion);
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = std::move(page);
  } else if (sub == "log") {
    // The body is read with a limit of 2000. A failed read is logged as empty text.
    std::string text = req.readBody(2000).value_or("");
    app.log.logf("phone %s reported: %s", host, text);
    {
      std::lock_guard lock(app.state.mu);
      // The two messages set and clear the time the phone's photo picker was opened.
      if (text.starts_with("picker opened")) app.state.pickerOpenedAt = app.clock.now();
      else if (text.starts_with("picker returned")) app.state.pickerOpenedAt = TimePoint{};
    }
    res.status = 204;
  } else if (sub == "ping") {
    http::sendJson(res, 200, {{"computer", app.platform.hostName()}});
  } else if (sub == "start") {
    startUpload(app, req, res);
  } else if (sub == "chunk") {
    putChunk(app, req, res);
  } else if (sub == "finish") {
    finishUpload(app, req, res);
  } else if (!offerToAway(app, sub, req, res)) {
    http::notFound(res);
  }
}
