// pelorin-away: what a phone app does to send from anywhere, as a command-line client. Its
// identity and pairing live in a state file readable by its owner only.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/route_client.h"

namespace awayclient {

struct Identity {
  std::string id;        // phone id, 36 characters
  std::string priv;      // raw X25519 private key
  std::string home;      // home id
  std::string pub;       // the receiver's public key, raw
  std::string relay;     // relay base URL
  std::string computer;  // the receiver's name
  std::string key;       // raw sealing key
  std::vector<std::string> direct;  // free-route addresses last learnt
};

Result<Identity> loadIdentity(const std::filesystem::path& file);  // a fresh one when absent
Result<void> saveIdentity(const std::filesystem::path& file, const Identity& me);

struct Reply {
  int status = 0;
  std::string text;  // opened when sealed, else as it came
};

class Client {
 public:
  // clock: what waits between tries (realClock() when null).
  Client(Identity& me, http::HttpClient& http, Clock* clock = nullptr)
      : me_(me), http_(http), clock_(clock ? *clock : realClock()) {}
  // Tries of one request (protocol::kAttempts): a failed connection, or a relay that cannot carry
  // it now (502, 503), is tried again after 0.5 s times the tries so far, as the phone page does;
  // any answer of the computer, and any other refusal, is final.
  // Pairs from the phone address ("http://host:port/p/token/") or an invite link.
  Result<Reply> pair(const std::string& addressOrInvite, const std::string& name);
  // A sealed request through the relay, or straight to a free-route address when direct is set,
  // tried as above.
  Result<Reply> call(const std::string& method, const std::string& uri, const std::string& body,
                     const std::string& direct = "");
  // Sends one file: start, pieces of protocol::kPiece one after another, finish. The line to
  // print, or the receiver's refusal.
  Result<std::string> sendFile(const std::filesystem::path& file, const std::string& direct = "");

 private:
  // The route client for the relay, or for a free-route address when direct is set.
  route::Client route(const std::string& direct);
  Identity& me_;
  http::HttpClient& http_;
  Clock& clock_;
};

}  // namespace awayclient
