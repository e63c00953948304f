// Sending from anywhere: the away record (identity, paired phones, invites) kept in "away.json",
// pairing at home and by invite, invites, and the wake-up signals of the relay loop and the free
// route. The away lock (AwayState::mu) guards the record, the private key, "online" and "problem";
// lock order: state lock, then the away lock, then the direct-route lock.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/http.h"

struct App;

struct awayPhone {
  std::string name;
  std::string key;  // Base64 of the 32-byte sealing key
  std::string added;
  bool away = false;  // paired by invite
};

struct awayInvite {
  std::string code;
  int64_t expires = 0;  // Unix seconds
};

// A one-place signal: a send while one is pending is dropped; a wait takes it.
class WakeSignal {
 public:
  void send();
  // Waits d on the clock, or less when a signal comes or stop is requested; true when woken by a
  // signal.
  bool wait(Clock& clock, Duration d, std::stop_token stop = {});

 private:
  std::mutex mu_;
  bool pending_ = false;     // guarded by mu_
  std::stop_source source_;  // guarded by mu_; stopped when a signal is sent
};

struct AwayState {
  std::mutex mu;  // the away lock
  std::string home, secret;
  std::string priv;  // raw 32-byte X25519 private key
  std::map<std::string, awayPhone> phones;
  std::vector<awayInvite> invites;
  bool online = false;
  std::string problem;
  std::optional<std::filesystem::path> file;  // away.json; none: nothing is stored
  std::string relayBase;                      // settled once at start
  WakeSignal wake;        // the relay loop's
  WakeSignal directWake;  // the free route's refresh loop's

  // Whether there is anything to serve: a paired phone or an open invite. Away lock held.
  bool inUseLocked() const { return !phones.empty() || !invites.empty(); }
};

inline constexpr const char* kDefaultRelay = "https://relay.pelorin.net";
inline constexpr const char* kNotPaired = "This phone isn't paired with this computer any more. Pair it again at home.";
inline constexpr const char* kInviteGone = "This invite has expired or was already used. Ask for a new one.";

// The relay base URL: PL_RELAY when set and not empty, else the default; no trailing "/".
std::string relayBaseFrom(const char* env);
// Loads or makes the identity (steps that need no network); saves when something was made.
void loadAway(App& app);
// The record as away.json holds it.
std::string awayJson(const AwayState& a);
void saveAwayLocked(AwayState& a);

enum class PairKind { AtHome, ByInvite };
void pair(App& app, http::Request& req, http::Response& res, PairKind kind);
// Makes an invite and returns its link; the caller sends the wake-up signal.
std::string newInvite(App& app);
void awayInfo(App& app, http::Request& req, http::Response& res);

// A phone's name as stored: trimmed, its first 60 bytes (never half a character), "iPhone" when empty.
std::string phoneName(std::string_view sent);
// Local time with its zone: "2026-12-17T10:04:05+01:00", "Z" for UTC.
std::string addedTime(TimePoint t);
bool validPhoneId(std::string_view id);
// The sealing key of a paired phone; nullopt when it is not paired.
std::optional<std::string> phoneKeyOf(App& app, const std::string& phoneId, std::string* name = nullptr);
