// pelorin-relay: homes dial in and upgrade one connection into a tunnel (home id and secret; the
// first registration of a home id fixes its secret); phones' requests for a home, named by the
// header "X-PL-Home", go unchanged onto a new stream of that home's tunnel, and the answer comes
// back unchanged. The relay holds no key: bodies stay sealed. It logs no body bytes.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/away_routes.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/stream.h"
#include "common/tunnel.h"

namespace relay {

struct Limits {
  size_t streamsPerHome = 32;          // requests in flight per home at once
  int64_t bodyBytes = away::kMaxSealedBody;  // one sealed request body
  // Bytes carried for one home (requests and answers) in a day, the day counted from its first
  // request; 0: no limit. A phone over it is told so, and when the day ends, with 429.
  int64_t bytesPerDay = int64_t(64) << 30;
};

class Service {
 public:
  // state: the file of known homes (home id -> SHA-256 of its secret); empty: kept in memory only.
  Service(std::filesystem::path state, Limits limits = {}, Clock* clock = nullptr);
  // Serves one connection: a tunnel upgrade, or phones' requests.
  void serve(std::unique_ptr<http::Stream> conn);
  // A phone's request (the HTTP side), for the connection loop.
  void handle(http::Request& req, http::Response& res);

  // Checks a home's secret, registering the home when it is new. Empty when accepted, else why not.
  std::string admit(const std::string& home, const std::string& secret);
  size_t homesOnline();

 private:
  struct Home {
    std::shared_ptr<tunnel::Session> session;
    size_t inFlight = 0;
    std::optional<TimePoint> dayStarted;  // the day the bytes below count in
    int64_t bytesToday = 0;
  };
  // "GET /tunnel" with "Upgrade: pltunnel": a home's tunnel, once its secret is checked.
  void tunnelUpgrade(http::Request& req, http::Response& res);
  void forward(const std::string& home, http::Request& req, http::Response& res);
  void saveLocked();

  std::filesystem::path state_;
  Limits limits_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::string> secrets_;  // guarded by mu_: home id -> hex SHA-256 of the secret
  std::map<std::string, Home> homes_;           // guarded by mu_: homes with a tunnel up
};

// The page an invite link opens: it hands the link's values (after "#") to the companion app.
std::string invitePage();

}  // namespace relay
