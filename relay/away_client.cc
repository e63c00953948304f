#include "relay/away_client.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/seal.h"

namespace awayclient {

namespace {
std::string newPhoneId() {
  std::string h = hexLower(randomBytes(16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Reply> refused(const http::ClientResponse& r) {
  return Reply{r.status, trimSpace(r.body)};
}
}  // namespace

Result<Identity> loadIdentity(const std::filesystem::path& file) {
  Identity me;
  auto text = readFileText(file);
  if (!text) {
    me.id = newPhoneId();
    me.priv = away::newKeyPair().priv;
    return me;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return fail(file.string() + " is not a state file of pelorin-away");
  me.id = str(j, "id");
  me.priv = away::unbase64(str(j, "private")).value_or("");
  me.home = str(j, "home");
  me.pub = away::unbase64(str(j, "pub")).value_or("");
  me.relay = str(j, "relay");
  me.computer = str(j, "computer");
  me.key = away::unbase64(str(j, "key")).value_or("");
  if (j.contains("direct") && j["direct"].is_array())
    for (auto& a : j["direct"])
      if (a.is_string()) me.direct.push_back(a);
  if (me.id.size() != 36 || me.priv.size() != 32) return fail(file.string() + " is damaged");
  return me;
}

Result<void> saveIdentity(const std::filesystem::path& file, const Identity& me) {
  nlohmann::ordered_json j{{"id", me.id},       {"private", away::base64(me.priv)}, {"home", me.home},
                           {"pub", away::base64(me.pub)}, {"relay", me.relay},    {"computer", me.computer},
                           {"key", away::base64(me.key)}, {"direct", me.direct}};
  if (file.has_parent_path()) (void)makeDirs(file.parent_path());
  return writePrivateFileAtomic(file, j.dump(1) + "\n");
}

Result<Reply> Client::sealed(const std::string& url, const std::string& method, const std::string& uri,
                             const std::string& body, std::vector<http::Header> headers, const std::string& key,
                             bool* transient) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.headers.push_back({"X-PL-Phone", me_.id});
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = away::seal(key, body, away::requestAad(method, uri));
  req.timeout = std::chrono::minutes(5);
  auto r = http_.send(req);
  if (!r) {
    if (transient) *transient = r.error().kind != ErrorKind::Cancelled;
    return std::unexpected(r.error());
  }
  if (r->header("Content-Type") != "application/octet-stream") {
    // The relay's own answers are plain: it could not reach the computer, or had too much at once.
    if (transient) *transient = r->status == 502 || r->status == 503;
    return refused(*r);
  }
  auto opened = away::unseal(key, r->body, away::replyAad(uri));
  if (!opened) return fail("the answer did not open: " + opened.error().text);
  return Reply{r->status, *opened};
}

Result<Reply> Client::pair(const std::string& target, const std::string& name) {
  nlohmann::json msg{{"name", name}};
  std::string url, uri;
  std::vector<http::Header> headers;
  if (size_t hash = target.find("/invite#"); hash != std::string::npos) {
    auto v = http::parseQuery(target.substr(hash + 8));
    auto get = [&](const char* k) { auto it = v.find(k); return it == v.end() ? std::string() : it->second; };
    auto pub = away::unbase64Url(get("k"));
    if (get("c").empty() || get("h").size() != 32 || !pub || pub->size() != 32 || get("r").empty())
      return fail("that invite link is incomplete");
    me_.home = get("h");
    me_.pub = *pub;
    me_.relay = get("r");
    me_.computer = get("n");
    msg["invite"] = get("c");
    uri = "/pair";
    url = me_.relay + uri;
    headers.push_back({"X-PL-Home", me_.home});
  } else {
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
  headers.push_back({"X-PL-Pub", away::base64(*away::publicKeyOf(me_.priv))});
  auto key = away::phoneKey(me_.priv, me_.pub, me_.id, me_.home);
  if (!key) return std::unexpected(key.error());
  auto r = sealed(url, "POST", uri, msg.dump(), headers, *key);
  if (r && r->status == 200) me_.key = *key;
  return r;
}

Result<Reply> Client::call(const std::string& method, const std::string& uri, const std::string& body,
                           const std::string& direct) {
  if (me_.key.size() != 32) return fail("not paired yet: run pelorin-away pair first");
  std::string url = direct.empty() ? me_.relay + uri : "http://" + direct + uri;
  std::vector<http::Header> headers;
  if (direct.empty()) headers.push_back({"X-PL-Home", me_.home});
  for (int tries = 1;; ++tries) {
    bool transient = false;
    auto r = sealed(url, method, uri, body, headers, me_.key, &transient);
    if (!transient || tries == kTries) return r;
    clock_.sleepFor(std::chrono::milliseconds(500) * tries);
  }
}

Result<std::string> Client::sendFile(const std::filesystem::path& path, const std::string& direct) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't read " + path.string());
  std::error_code ec;
  int64_t size = int64_t(std::filesystem::file_size(path, ec));
  if (ec) return fail("can't read " + path.string());
  std::string name = toUtf8(path.filename());
  int64_t modified = fileMtimeUnix(path).value_or(0) * 1000;
  nlohmann::json startMsg{{"name", name}, {"size", size}, {"modified", modified}};
  auto started = call("POST", "/start", startMsg.dump(), direct);
  if (!started) return std::unexpected(started.error());
  if (started->status != 200) return fail(started->text, ErrorKind::Refused);
  auto j = nlohmann::json::parse(started->text, nullptr, false);
  if (j.is_object() && j.value("skip", false)) return name + ": already on the computer";
  std::string id = j.is_object() ? str(j, "id") : "";
  if (id.empty()) return fail("the computer's answer had no upload id");
  std::vector<int64_t> have;
  if (j.contains("have") && j["have"].is_array())
    for (auto& o : j["have"])
      if (o.is_number_integer()) have.push_back(o.get<int64_t>());
  constexpr int64_t kPiece = 4 * 1024 * 1024;
  std::string piece;
  for (int64_t off = 0; off < size; off += kPiece) {
    if (std::find(have.begin(), have.end(), off) != have.end()) continue;
    piece.resize(size_t(std::min(kPiece, size - off)));
    in.seekg(off);
    if (!in.read(piece.data(), std::streamsize(piece.size()))) return fail("can't read " + path.string());
    auto put = call("PUT", "/chunk?id=" + http::percentEncode(id) + "&off=" + std::to_string(off), piece, direct);
    if (!put) return std::unexpected(put.error());
    if (put->status != 200 && put->status != 204) return fail(put->text, ErrorKind::Refused);
  }
  auto done = call("POST", "/finish?id=" + http::percentEncode(id), "", direct);
  if (!done) return std::unexpected(done.error());
  if (done->status != 200) return fail(done->text, ErrorKind::Refused);
  auto f = nlohmann::json::parse(done->text, nullptr, false);
  std::string saved = f.is_object() ? str(f, "saved") : "";
  if (f.is_object() && f.value("skip", false)) return name + ": already on the computer";
  return name + ": saved as " + (saved.empty() ? name : saved);
}

}  // namespace awayclient
