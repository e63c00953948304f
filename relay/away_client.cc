/*
 * Keeps a phone-side identity in a JSON state file and uses it to pair with a computer and to send
 * it sealed requests and files. loadIdentity makes a fresh id and private key when the file can't
 * be read; otherwise it parses the fields and rejects a file whose id or private key has the wrong
 * length, and saveIdentity writes the same fields back. pair fills the identity's home, receiver
 * key, relay and computer name from an invite link or from the computer's away-info answer,
 * derives the sealing key and keeps it only on a 200 answer. call and sendFile need that 32-byte
 * key and go through route(). The Identity is held by reference, so pairing changes the caller's
 * struct, which the caller must then save.
 */
#include "relay/away_client.h"

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/route_sealed.h"
#include "common/seal.h"

namespace awayclient {

namespace {
// 16 random bytes give 32 lowercase hex digits, cut 8-4-4-4-12 with dashes into the 36 characters
// that loadIdentity checks for.
std::string newPhoneId() {
  std::string h = hexLower(randomBytes(16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Returns "" both when the key is missing and when its value is not a string, so callers can't
// tell the two apart.
std::string str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A non-200 HTTP answer becomes a Reply rather than an error, with the body trimmed of surrounding
// whitespace, so the caller can print it as a refusal.
Result<Reply> refused(const http::ClientResponse& r) { return Reply{r.status, trimSpace(r.body)}; }
}  // namespace

Result<Identity> loadIdentity(const std::filesystem::path& file) {
  Identity me;
  auto text = readFileText(file);
  // An absent or unreadable file yields an unpaired identity: a new id and key pair but an empty
  // sealing key, so call and sendFile refuse until pair succeeds.
  if (!text) {
    me.id = newPhoneId();
    me.priv = away::newKeyPair().priv;
    return me;
  }
  // Parsing with exceptions off gives a discarded value on bad JSON, which fails is_object below.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return fail(file.string() + " is not a state file of pelorin-away");
  me.id = str(j, "id");
  // A base64 field that doesn't decode becomes empty instead of failing the load.
  me.priv = away::unbase64(str(j, "private")).value_or("");
  me.home = str(j, "home");
  me.pub = away::unbase64(str(j, "pub")).value_or("");
  me.relay = str(j, "relay");
  me.computer = str(j, "computer");
  me.key = away::unbase64(str(j, "key")).value_or("");
  if (j.contains("direct") && j["direct"].is_array())
    for (auto& a : j["direct"])
      if (a.is_string()) me.direct.push_back(a);
  // Only id and private key lengths are required; a missing home, relay or key still loads and
  // shows up later as "not paired yet".
  if (me.id.size() != 36 || me.priv.size() != 32) return fail(file.string() + " is damaged");
  return me;
}

Result<void> saveIdentity(const std::filesystem::path& file, const Identity& me) {
  // ordered_json keeps the fields in this order in the file; binary keys are stored as base64.
  nlohmann::ordered_json j{{"id", me.id},       {"private", away::base64(me.priv)}, {"home", me.home},
                           {"pub", away::base64(me.pub)}, {"relay", me.relay},    {"computer", me.computer},
                           {"key", away::base64(me.key)}, {"direct", me.direct}};
  // A failure to create the directory is ignored here; the write below reports it.
  if (file.has_parent_path()) (void)makeDirs(file.parent_path());
  return writePrivateFileAtomic(file, j.dump(1) + "\n");
}

route::Client Client::route(const std::string& direct) {
  std::string site = direct.empty() ? me_.relay : "http://" + direct;
  std::vector<http::Header> headers;
  if (direct.empty()) headers.push_back({"X-PL-Home", me_.home});
  // The 500 ms pause grows with the tries so far, as the test shows: 500 ms, then 1000 ms, then
  // 1500 ms.
  return route::Client(std::make_unique<route::SealedTransport>(http_, me_.key, me_.id, site, std::move(headers)), clock_,
                       route::Options{.from = {},  // a phone: no "from", no "path"
                                      .oneLimit = -1,
                                      .lanes = 1,
                                      .pause = std::chrono::milliseconds(500),
                                      .pauseAfterLast = false,
                                      .answersFinal = true,
                                      .timeout = std::chrono::minutes(5),
                                      .logTimeout = std::chrono::minutes(5)});
}

Result<Reply> Client::pair(const std::string& target, const std::string& name) {
  nlohmann::json msg{{"name", name}};
  std::string url, uri;
  std::vector<http::Header> headers;
  // An invite link carries its fields after "/invite#" as a query string; hash + 8 skips those 8
  // characters.
  if (size_t hash = target.find("/invite#"); hash != std::string::npos) {
    auto v = http::parseQuery(target.substr(hash + 8));
    auto get = [&](const char* k) { auto it = v.find(k); return it == v.end() ? std::string() : it->second; };
    auto pub = away::unbase64Url(get("k"));
    // Code, relay, a 32-character home id and a 32-byte key are required; the name n may be empty.
    if (get("c").empty() || get("h").size() != 32 || !pub || pub->size() != 32 || get("r").empty())
      return fail("that invite link is incomplete");
    me_.home = get("h");
    me_.pub = *pub;
    me_.relay = get("r");
    me_.computer = get("n");
    // Invites go through the relay at /pair, with the invite code inside the sealed body and
    // X-PL-Home naming the home.
    msg["invite"] = get("c");
    uri = "/pair";
    url = me_.relay + uri;
    headers.push_back({"X-PL-Home", me_.home});
  } else {
    // Otherwise the target is the computer's own phone address: away-info there gives home, key,
    // relay and name, and pairing then goes to away-pair under the same base.
    std::string base = target;
    if (!base.ends_with("/")) base += "/";
    http::ClientRequest info;
    info.url = base + "away-info";
    auto r = http_.send(info);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return refused(*r);
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    auto pub = away::unbase64(str(j, "pub"));
    if (!pub || pub->size() != 32) return fail("the computer's answer had no key");
    me_.home = str(j, "home");
    me_.pub = *pub;
    me_.relay = str(j, "relay");
    me_.computer = str(j, "computer");
    url = base + "away-pair";
    size_t scheme = url.find("://");
    uri = url.substr(url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
  }
  // The phone's public key goes in a header so the computer can derive the same key that phoneKey
  // derives here from the private key, receiver key, id and home.
  headers.push_back({"X-PL-Pub", away::base64(*away::publicKeyOf(me_.priv))});
  auto key = away::phoneKey(me_.priv, me_.pub, me_.id, me_.home);
  if (!key) return std::unexpected(key.error());
  // Pairing goes once, not tried again.
  route::SealedTransport way(http_, *key, me_.id, url.substr(0, url.size() - uri.size()), std::move(headers));
  route::Request req;
  // The route request path has no leading slash.
  req.path = uri.substr(1);
  req.body = msg.dump();
  req.timeout = std::chrono::minutes(5);
  auto r = way.exchange(req);
  if (!r) return std::unexpected(r.error());
  // Only a 200 answer stores the key; home, pub, relay and computer were already overwritten above
  // either way.
  if (r->status == 200) me_.key = *key;
  return Reply{r->status, std::move(r->body)};
}

Result<Reply> Client::call(const std::string& method, const std::string& uri, const std::string& body,
                           const std::string& direct) {
  // A 32-byte sealing key is what marks the identity as paired.
  if (me_.key.size() != 32) return fail("not paired yet: run pelorin-away pair first");
  route::Request req;
  req.method = method;
  req.path = uri.starts_with("/") ? uri.substr(1) : uri;
  req.body = body;
  req.timeout = std::chrono::minutes(5);
  auto r = route(direct).request(std::move(req));
  if (!r) return std::unexpected(r.error());
  return Reply{r->status, std::move(r->body)};
}

Result<std::string> Client::sendFile(const std::filesystem::path& path, const std::string& direct) {
  std::error_code ec;
  // The size is read first; a failure shows up in ec and is reported with the open check.
  int64_t size = int64_t(std::filesystem::file_size(path, ec));
  if (ec || !File::open(path, File::Mode::Read)) return fail("can't read " + path.string());
  if (me_.key.size() != 32) return fail("not paired yet: run pelorin-away pair first");
  std::string name = toUtf8(path.filename());
  // Modification time in seconds times 1000 gives milliseconds, or 0 when it can't be read.
  route::Upload up{path, size, fileMtimeUnix(path).value_or(0) * 1000, ""};
  auto sent = route(direct).send(up, [](int64_t) {});
  if (!sent) {
    const route::Failure& f = sent.error();
    // Refused keeps the receiver's text and ErrorKind::Refused, so the command prints it as a
    // refusal instead of an error.
    switch (f.kind) {
      case route::Failure::Kind::Read:
        return fail("can't read " + path.string());
      case route::Failure::Kind::NoAnswer:
        return std::unexpected(f.error);
      case route::Failure::Kind::NoId:
        return fail("the computer's answer had no upload id");
      case route::Failure::Kind::Refused:
        return fail(f.answer.body, ErrorKind::Refused);
    }
  }
  // A skip is recognised two ways: the route client's own skipped flag, or "skip": true in the
  // finishing answer.
  if (sent->skipped) return name + ": already on the computer";
  auto f = nlohmann::json::parse(sent->answer, nullptr, false);
  std::string saved = f.is_object() ? str(f, "saved") : "";
  if (f.is_object() && f.contains("skip") && f["skip"].is_boolean() && f["skip"].get<bool>())
    return name + ": already on the computer";
  // Uses the name the computer reports when it gives one, else the local name, e.g. "a.jpg: saved
  // as a (1).jpg".
  return name + ": saved as " + (saved.empty() ? name : saved);
}

}  // namespace awayclient
