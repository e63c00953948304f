/*
 * Keeps the away record. loadAway reads away.json or makes a new identity; pair and newInvite
 * change phones and invites under the away lock; saveAwayLocked writes the whole record back.
 * Pairing derives a shared key from the computer's private key and the phone's public key, opens
 * the phone's sealed request with it, stores that key and seals the reply with it. phoneKeyOf and
 * awayInfo only read the record. WakeSignal lets these changes cut short the sleeps of the relay
 * and free-route loops.
 */
#include "pc/away/away.h"

#include <ctime>
#include <regex>

#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/http.h"
#include "common/platform/calendar.h"
#include "common/reply.h"
#include "common/seal.h"
#include "common/utf8.h"
#include "pc/app.h"

using ojson = nlohmann::ordered_json;

void WakeSignal::send() {
  std::lock_guard lock(mu_);
  // A send while one is pending does nothing, so any number of sends between two waits wake a loop
  // once.
  if (pending_) return;
  pending_ = true;
  // Stopping the source ends any sleep holding its token. A stop_source cannot be reset, so the
  // wait that takes the signal replaces it with a new one.
  source_.request_stop();
}

bool WakeSignal::wait(Clock& clock, Duration d, std::stop_token stop) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    // With a signal already pending no token is taken, so the sleep below is skipped and the wait
    // returns at once.
    if (!pending_) token = source_.get_token();
  }
  // stop_possible() is false when no token was taken. A stop already requested also skips the
  // sleep, so a stopped loop never waits.
  if (token.stop_possible() && !stop.stop_requested()) {
    // One stop_source merges the two reasons to end early, signal or job stop, into the single
    // token that sleepFor accepts.
    std::stop_source either;
    std::stop_callback bySignal(token, [&either] { either.request_stop(); });
    std::stop_callback byStop(stop, [&either] { either.request_stop(); });
    clock.sleepFor(d, either.get_token());
  }
  // The flag is read again after sleeping. A signal that came during the sleep is taken here; a
  // wait ended only by timeout or stop returns false.
  std::lock_guard lock(mu_);
  bool woken = pending_;
  if (pending_) {
    pending_ = false;
    source_ = std::stop_source();
  }
  return woken;
}

std::string relayBaseFrom(const char* env) {
  std::string base = env && *env ? env : kDefaultRelay;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string phoneName(std::string_view sent) {
  std::string name = trimSpace(sent);
  // cutUtf8 yields at most 60 bytes without splitting a character. Only its length is used, to
  // shorten name in place.
  name.resize(cutUtf8(name, 60).size());
  return name.empty() ? "iPhone" : name;
}

std::string addedTime(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  long offset = 0;
  std::tm tm = platform::localCalendar(s, &offset);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A zero offset is written as "Z", not "+00:00".
  if (offset == 0) return out + "Z";
  char zone[16];
  long a = offset < 0 ? -offset : offset;
  // Hours and minutes come from the absolute offset in seconds, e.g. -19800 gives "-05:30"
  // (19800/3600 = 5, 330 % 60 = 30).
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

bool validPhoneId(std::string_view id) {
  // Checks only the length and the alphabet: 36 characters, each a hex digit or '-'. Where the
  // dashes fall is not checked.
  if (id.size() != 36) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

std::string awayJson(const AwayState& a) {
  ojson phones = ojson::object();
  for (const auto& [id, p] : a.phones)
    phones[id] = ojson{{"name", p.name}, {"key", p.key}, {"added", p.added}, {"away", p.away}};
  ojson invites = ojson::array();
  for (const auto& i : a.invites) invites.push_back(ojson{{"code", i.code}, {"expires", i.expires}});
  ojson rec{{"home", a.home},
            {"secret", a.secret},
            {"private", away::base64(a.priv)},
            {"phones", phones},
            {"invites", invites}};
  // ordered_json keeps the keys in insertion order. Invalid UTF-8, e.g. in a phone name, is
  // replaced instead of making dump throw.
  return rec.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void saveAwayLocked(AwayState& a) {
  // Without a settings directory nothing is stored. Write failures are ignored, and the record in
  // memory stays as it is.
  if (!a.file) return;
  if (!makeDirs(a.file->parent_path())) return;
  (void)writePrivateFileAtomic(*a.file, awayJson(a));
}

namespace {
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // Missing keys and non-string values both read as empty.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t unixNow(App& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.clock.now().time_since_epoch()).count();
}
}  // namespace

void loadAway(App& app) {
  AwayState& a = app.away;
  std::lock_guard lock(a.mu);
  auto settings = app.env.settingsDir();
  if (settings) a.file = *settings / "away.json";
  nlohmann::json rec = nlohmann::json::object();
  if (a.file) {
    if (auto text = readFileText(*a.file)) {
      // Parsing with exceptions off yields a discarded value for bad text. That value is not an
      // object, so a corrupt file acts like an empty one.
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) rec = std::move(parsed);
    }
  }
  a.home = textOf(rec, "home");
  a.secret = textOf(rec, "secret");
  a.phones.clear();
  if (auto it = rec.find("phones"); it != rec.end() && it->is_object()) {
    for (const auto& [id, p] : it->items()) {
      if (!p.is_object()) continue;
      auto away = p.find("away");
      // Each field is read leniently; away is true only for a JSON true.
      a.phones[id] = {textOf(p, "name"), textOf(p, "key"), textOf(p, "added"),
                      away != p.end() && away->is_boolean() && away->get<bool>()};
    }
  }
  a.invites.clear();
  if (auto it = rec.find("invites"); it != rec.end() && it->is_array()) {
    for (const auto& i : *it) {
      if (!i.is_object()) continue;
      auto exp = i.find("expires");
      // A missing or non-integer expires becomes 0. Such an invite is already expired and is swept
      // at the next pairing by invite.
      a.invites.push_back({textOf(i, "code"), exp != i.end() && exp->is_number_integer() ? exp->get<int64_t>() : 0});
    }
  }
  bool save = false;
  // A home id that is not exactly 32 characters gets a new home id and a new secret together.
  // Phones and the private key are left as read.
  if (a.home.size() != 32) {
    a.home = hexLower(randomBytes(16));
    a.secret = hexLower(randomBytes(32));
    save = true;
  }
  auto priv = away::unbase64(textOf(rec, "private"));
  // A stored private key is kept only if it decodes and yields a public key; otherwise a new pair
  // is made and only its private half kept.
  if (priv && away::publicKeyOf(*priv)) {
    a.priv = *priv;
  } else {
    a.priv = away::newKeyPair().priv;
    save = true;
  }
  if (save) saveAwayLocked(a);
}

std::optional<std::string> phoneKeyOf(App& app, const std::string& phoneId, std::string* name) {
  std::lock_guard lock(app.away.mu);
  auto it = app.away.phones.find(phoneId);
  if (it == app.away.phones.end()) return std::nullopt;
  auto key = away::unbase64(it->second.key);
  // A stored key that does not decode to kKeySize bytes counts as not paired.
  if (!key || key->size() != away::kKeySize) return std::nullopt;
  if (name) *name = it->second.name;
  return key;
}

void pair(App& app, http::Request& req, http::Response& res, PairKind kind) {
  std::string phoneId = req.header("X-PL-Phone");
  auto pub = away::unbase64(req.header("X-PL-Pub"));
  // Method, phone id and public key are checked before any key work; the public key must decode to
  // exactly 32 bytes.
  if (req.method != "POST" || !validPhoneId(phoneId) || !pub || pub->size() != 32) {
    jsonErr(app, res, 400, "bad pairing request");
    return;
  }
  Result<std::string> key;
  {
    std::lock_guard lock(app.away.mu);
    // priv and home are read under the away lock because loadAway may replace them.
    key = away::phoneKey(app.away.priv, *pub, phoneId, app.away.home);
  }
  if (!key) {
    jsonErr(app, res, 400, "bad key");
    return;
  }
  auto body = req.readBody(8192);
  // The seal's additional data binds it to the method and target, so a body sealed for another
  // path fails to open and gets 403.
  auto opened = body ? away::unseal(*key, *body, away::requestAad(req.method, req.target)) : Result<std::string>();
  if (!body || !opened) {
    jsonErr(app, res, 403, "pairing failed");
    return;
  }
  auto msg = nlohmann::json::parse(*opened, nullptr, false);
  // A body that opens but is not a JSON object counts as empty: the name becomes "iPhone" and no
  // invite is given.
  if (!msg.is_object()) msg = nlohmann::json::object();
  std::string name = phoneName(textOf(msg, "name"));
  std::string invite = textOf(msg, "invite");
  {
    std::lock_guard lock(app.away.mu);
    AwayState& a = app.away;
    if (kind == PairKind::ByInvite) {
      int64_t now = unixNow(app);
      bool matched = false;
      std::vector<awayInvite> kept;
      // Every expired invite is dropped during the scan, and only the first one whose code matches
      // is consumed. E.g. with A expired, B matching and C open, only C remains.
      for (auto& i : a.invites) {
        if (i.expires < now) continue;
        if (!matched && !invite.empty() && i.code == invite) {
          matched = true;
          continue;
        }
        kept.push_back(std::move(i));
      }
      a.invites = std::move(kept);
      if (!matched) {
        // Saved even on failure, so the invites swept above leave the file too.
        saveAwayLocked(a);
        jsonErr(app, res, 403, kInviteGone);
        return;
      }
    }
    // Pairing again with the same id replaces the earlier entry and its key.
    a.phones[phoneId] = {name, away::base64(*key), addedTime(app.clock.now()), kind == PairKind::ByInvite};
    saveAwayLocked(a);
  }
  app.log.logLater("paired %s for sending from anywhere (%s)", name, kind == PairKind::ByInvite ? "by invite" : "at home");
  // Both loops are woken, since a new phone can change whether there is anything to serve.
  app.away.wake.send();
  app.away.directWake.send();
  res.status = 200;
  res.setHeader("Content-Type", "application/octet-stream");
  nlohmann::json reply{{"computer", app.env.hostName()}, {"ok", "paired"}};
  // The reply is sealed with the same shared key, under additional data tied to the target.
  res.body = away::seal(*key, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", away::replyAad(req.target));
}

std::string newInvite(App& app) {
  // 12 random bytes give a 24-character hex code.
  std::string code = hexLower(randomBytes(12));
  std::string host = app.env.hostName();
  std::lock_guard lock(app.away.mu);
  AwayState& a = app.away;
  // The invite expires 604800 seconds (seven days) after now.
  a.invites.push_back({code, unixNow(app) + 604800});
  saveAwayLocked(a);
  std::string pub = away::base64Url(*away::publicKeyOf(a.priv));
  // The part after '#' carries the code, home id, public key, host name and relay base, each
  // form-encoded.
  return a.relayBase + "/invite#c=" + http::formEncode(code) + "&h=" + http::formEncode(a.home) + "&k=" + http::formEncode(pub) +
         "&n=" + http::formEncode(host) + "&r=" + http::formEncode(a.relayBase);
}

void awayInfo(App& app, http::Request&, http::Response& res) {
  std::string pub, home, relay;
  {
    std::lock_guard lock(app.away.mu);
    // Only the public key is sent; priv and secret never leave the record.
    pub = away::base64(*away::publicKeyOf(app.away.priv));
    home = app.away.home;
    relay = app.away.relayBase;
  }
  res.setHeader("Content-Type", "application/json");
  http::sendJson(res, 200, {{"computer", app.env.hostName()}, {"home", home}, {"pub", pub}, {"relay", relay}});
}
