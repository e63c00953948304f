/*
 * Gate and dispatcher for the sender's local HTTP API. Every request is first checked for its
 * Host, and paths under /api/ also for Origin and Sec-Fetch-Site. Only then is the path mapped to
 * one Sender method; any other path gets the embedded page.
 */
#include "wendrel/api.h"

#include <string>

#include "common/reply.h"

namespace embedded {
std::string_view senderPage();  // made by the build from page.html
}

namespace wendrel {

namespace {

// Compares the whole Host value exactly, port included. Another name, another port or an absent
// header all fail.
bool ownHost(std::string_view host, int port) {
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool ownOrigin(std::string_view origin, int port) {
  std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// Tells an absent key, as nullopt, apart from a key present with an empty value.
std::optional<std::string> queryValue(http::Request& req, std::string_view key) {
  if (!req.hasQuery(key)) return std::nullopt;
  return req.query(key);
}

}  // namespace

std::string_view senderPage() { return embedded::senderPage(); }

void serveLocal(Sender& sender, int port, http::Request& req, http::Response& res) {
  if (!ownHost(req.header("Host"), port)) {
    http::sendText(res, 403, "403 forbidden");
    return;
  }
  const std::string& path = req.path;
  bool api = path.starts_with("/api/");
  if (api) {
    std::string origin = req.header("Origin");
    std::string site = req.header("Sec-Fetch-Site");
    // A missing Origin header is allowed, but "null" or any other origin is refused.
    // Sec-Fetch-Site refuses only "cross-site" and "same-site"; "none", "same-origin" and an
    // absent header pass.
    if ((req.hasHeader("Origin") && !ownOrigin(origin, port)) || site == "cross-site" || site == "same-site") {
      http::sendText(res, 403, "403 forbidden");
      return;
    }
  }
  // Set before any branch, so every answer that passed the checks, the page included, carries it.
  res.setHeader("Cache-Control", "no-store");
  if (path == "/api/state") {
    res.setHeader("Content-Type", "application/json");
    res.write(sender.apiState().dump());
    res.write("\n");
  } else if (path == "/api/connect") {
    sender.apiConnect(req.query("a"));
  } else if (path == "/api/add") {
    sender.apiAdd(req.query("f"));
  } else if (path == "/api/clear") {
    sender.apiClear();
  } else if (path == "/api/options") {
    sender.apiOptions(queryValue(req, "media"), queryValue(req, "free"));
  } else if (path == "/api/count") {
    sender.apiCount();
  } else if (path == "/api/start") {
    sender.apiStart();
  } else if (path == "/api/again") {
    sender.apiAgain();
  } else {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.write(senderPage());
  }
}

}  // namespace wendrel
