/*
 * Tests the away record and pairing through TestApp: making and reloading the identity, the reset
 * of a bad home id, pairing at home and by invite with sealing done as a phone would do it, the
 * refusal of malformed requests, the local endpoint, and WakeSignal's timing on a FakeClock.
 * TestPhone derives the same shared key the computer does, so each test can both seal requests and
 * open replies.
 */
#include "pc/away/away.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fsutil.h"
#include "common/seal.h"
#include "tests/support/fake_request.h"
#include "tests/support/routed.h"
#include "tests/support/test_app.h"

namespace {

// A phone of a test: its own key pair and id, and the key it shares with the receiver.
struct TestPhone {
  // Each TestPhone gets a new key pair. Ids differ only where a test edits the first character.
  away::KeyPair keys = away::newKeyPair();
  // 36 characters of hex digits and dashes, so validPhoneId accepts it.
  std::string id = "0e9f6a1c-1111-2222-3333-" + std::string(12, 'a');

  std::string key(App& app) {
    std::lock_guard lock(app.away.mu);
    // Derived from the phone's side: its private key and the computer's public key, with the same
    // id and home id. The test at the end of the pairing loop checks that it matches what pair()
    // stores.
    return *away::phoneKey(keys.priv, *away::publicKeyOf(app.away.priv), id, app.away.home);
  }
  // A pairing request sealed for sealedUri and sent to target.
  std::unique_ptr<FakeRequest> pairing(App& app, const std::string& target, nlohmann::json body,
                                       std::string sealedUri = "") {
    // sealedUri differs from target only when a test wants the seal bound to another path.
    if (sealedUri.empty()) sealedUri = target;
    auto req = std::make_unique<FakeRequest>("POST", target, away::seal(key(app), body.dump(), away::requestAad("POST", sealedUri)));
    req->headers.push_back({"X-PL-Phone", id});
    req->headers.push_back({"X-PL-Pub", away::base64(keys.pub)});
    return req;
  }
};

nlohmann::json fileJson(TestApp& t) { return nlohmann::json::parse(*readFileText(t.settings() / "away.json")); }

TEST(Away, MakesAnIdentityOnceAndKeepsItInAPrivateFile) {
  TestApp t;
  loadAway(*t.app);
  auto path = t.settings() / "away.json";
  std::string text = *readFileText(path);
  // The file begins with home, indented by one space, as awayJson writes it.
  EXPECT_TRUE(text.starts_with("{\n \"home\": \"")) << text;
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"home", "secret", "private", "phones", "invites"}));
  EXPECT_EQ(ordered["home"].get<std::string>().size(), 32u);
  EXPECT_EQ(ordered["secret"].get<std::string>().size(), 64u);
  // 44 Base64 characters encode the 32-byte private key.
  EXPECT_EQ(ordered["private"].get<std::string>().size(), 44u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and the atomic write leaves no ".new" file behind.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));

  // A second app given a copy of the file must load the same identity instead of making a new one.
  TestApp again;
  std::filesystem::create_directories(again.settings());
  std::filesystem::copy_file(path, again.settings() / "away.json");
  loadAway(*again.app);
  EXPECT_EQ(again.app->away.home, ordered["home"]);
  EXPECT_EQ(again.app->away.priv, t.app->away.priv);
}

TEST(Away, AHomeIdOfTheWrongLengthGetsANewIdAndSecretButKeepsPhonesAndKey) {
  TestApp t;
  loadAway(*t.app);
  TestPhone phone;
  http::Response res;
  pair(*t.app, *phone.pairing(*t.app, "/p/tok/away-pair", {{"name", "Ann"}}), res, PairKind::AtHome);
  ASSERT_EQ(res.status, 200);
  auto rec = fileJson(t);
  std::string oldSecret = rec["secret"];
  // A three-character home id has the wrong length, which makes loadAway replace both id and
  // secret.
  rec["home"] = "abc";
  ASSERT_TRUE(writeFileAtomic(t.settings() / "away.json", rec.dump(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  loadAway(*t.app);
  auto now = fileJson(t);
  EXPECT_EQ(now["home"].get<std::string>().size(), 32u);
  EXPECT_NE(now["secret"], oldSecret);
  // The private key and the paired phone survive the reset.
  EXPECT_EQ(now["private"], rec["private"]);
  EXPECT_TRUE(now["phones"].contains(phone.id));
}

TEST(Away, PairingAtHomeStoresThePhoneAndAnswersSealed) {
  TestApp t;
  loadAway(*t.app);
  TestPhone phone;
  struct Row {
    const char* name;
    std::string sent, stored;
  };
  // Every row pairs the same phone again, replacing its entry. In the last row a two-byte
  // character would take bytes 60 and 61, so the name stops at 59 bytes.
  std::vector<Row> rows = {
      {"plain", "  Ann's phone ", "Ann's phone"},
      {"seventy bytes", std::string(70, 'x'), std::string(60, 'x')},
      {"spaces only", "    ", "iPhone"},
      {"cut inside a character", std::string(59, 'x') + "\xc3\xa9" + "yy", std::string(59, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Response res;
    // "invite" means nothing at home: no invite is open, and pairing still works.
    pair(*t.app, *phone.pairing(*t.app, "/p/tok/away-pair", {{"name", row.sent}, {"invite", "nope"}}), res,
         PairKind::AtHome);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
    auto opened = away::unseal(phone.key(*t.app), res.body, away::replyAad("/p/tok/away-pair"));
    ASSERT_TRUE(opened);
    // The reply carries the test host name and ends with a newline.
    EXPECT_EQ(*opened, "{\"computer\":\"testbox\",\"ok\":\"paired\"}\n");
    auto stored = fileJson(t)["phones"][phone.id];
    EXPECT_EQ(stored["name"], row.stored);
    EXPECT_EQ(stored["away"], false);
    EXPECT_EQ(stored["key"], away::base64(phone.key(*t.app)));
  }
  // Four pairings under one id leave one phone.
  EXPECT_EQ(t.app->away.phones.size(), 1u);
}

TEST(Away, RefusesBadPairingRequests) {
  TestApp t;
  loadAway(*t.app);
  TestPhone phone;
  struct Row {
    const char* name;
    std::function<void(FakeRequest&)> spoil;
    int status;
    std::string error;
  };
  // headers[1] is X-PL-Phone and headers[2] is X-PL-Pub. Bad shape gives 400 "bad pairing
  // request", a key that cannot be derived gives 400 "bad key", and a body that cannot be opened
  // gives 403.
  std::vector<Row> rows = {
      {"GET", [](FakeRequest& r) { r.method = "GET"; }, 400, "bad pairing request"},
      {"short phone id", [](FakeRequest& r) { r.headers[1].value = "abc"; }, 400, "bad pairing request"},
      {"phone id with other letters", [](FakeRequest& r) { r.headers[1].value = std::string(35, 'a') + "z"; }, 400,
       "bad pairing request"},
      {"public key not Base64", [](FakeRequest& r) { r.headers[2].value = "***"; }, 400, "bad pairing request"},
      {"public key of 31 bytes", [](FakeRequest& r) { r.headers[2].value = away::base64(std::string(31, 'a')); }, 400,
       "bad pairing request"},
      {"all-zero public key", [](FakeRequest& r) { r.headers[2].value = away::base64(std::string(32, '\0')); }, 400,
       "bad key"},
      {"body too short", [](FakeRequest& r) { r.body = "short"; }, 403, "pairing failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = phone.pairing(*t.app, "/p/tok/away-pair", {{"name", "x"}});
    row.spoil(*req);
    http::Response res;
    pair(*t.app, *req, res, PairKind::AtHome);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(nlohmann::json::parse(res.body)["error"], row.error);
  }
  // Sealed for "/pair" but sent to another path.
  http::Response res;
  pair(*t.app, *phone.pairing(*t.app, "/p/tok/away-pair", {{"name", "x"}}, "/pair"), res, PairKind::AtHome);
  EXPECT_EQ(res.status, 403);
  // No refused request stored a phone.
  EXPECT_TRUE(t.app->away.phones.empty());
}

TEST(Away, AnInviteWorksOnceAndNotAfterItExpires) {
  TestApp t;
  loadAway(*t.app);
  // A fixed relay base makes the link's prefix predictable.
  t.app->away.relayBase = "https://relay.example";
  std::string link = newInvite(*t.app);
  ASSERT_TRUE(link.starts_with("https://relay.example/invite#c=")) << link;
  std::string code = t.app->away.invites.at(0).code;
  EXPECT_EQ(code.size(), 24u);
  EXPECT_NE(link.find("&h=" + t.app->away.home + "&k="), std::string::npos);
  EXPECT_NE(link.find("&n=testbox&r=https%3A%2F%2Frelay.example"), std::string::npos);
  // The expected value shows the fake clock at 1'800'000'000 Unix seconds, so the invite expires
  // 604800 seconds later.
  EXPECT_EQ(fileJson(t)["invites"][0]["expires"], 1'800'000'000 + 604800);

  TestPhone phone, second, late;
  // Different first characters give three different phone ids.
  second.id[0] = 'b';
  late.id[0] = 'c';
  http::Response used, reused, wrong;
  pair(*t.app, *phone.pairing(*t.app, "/pair", {{"name", "P"}, {"invite", code}}), used, PairKind::ByInvite);
  EXPECT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(fileJson(t)["phones"][phone.id]["away"], true);
  // The same code a second time fails, because the first pairing consumed it.
  pair(*t.app, *second.pairing(*t.app, "/pair", {{"name", "S"}, {"invite", code}}), reused, PairKind::ByInvite);
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(reused.body)["error"], kInviteGone);

  newInvite(*t.app);
  // The first invite was consumed, so the new one is the only entry.
  std::string other = t.app->away.invites.at(0).code;
  // 604801 seconds puts now one second past expiry; pair drops an invite only when expires < now.
  t.clock.advance(std::chrono::seconds(604801));
  pair(*t.app, *late.pairing(*t.app, "/pair", {{"name", "L"}, {"invite", other}}), wrong, PairKind::ByInvite);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_TRUE(fileJson(t)["invites"].empty());  // the expired invite is swept out of the file
  // Only the first phone is paired.
  EXPECT_EQ(t.app->away.phones.size(), 1u);
}

TEST(Away, LocalEndpointInvitesRemovesAndReportsStatus) {
  TestApp t;
  loadAway(*t.app);
  // Used here only as the link's prefix.
  t.app->away.relayBase = "http://127.0.0.1:1";
  {
    FakeRequest req("GET", "/local/away");
    http::Response res = serveRouted(*t.app, req);
    auto j = nlohmann::json::parse(res.body);
    // With no phones, phones is null instead of an empty array; with no free route, addrs is null.
    EXPECT_TRUE(j["phones"].is_null());
    EXPECT_EQ(j["online"], false);
    EXPECT_TRUE(j["direct"]["addrs"].is_null());
  }
  {
    FakeRequest req("GET", "/local/away?do=invite");
    http::Response res = serveRouted(*t.app, req);
    // Changes need POST, so an invite asked for by GET gets 405.
    EXPECT_EQ(res.status, 405);
  }
  {
    FakeRequest req("POST", "/local/away?do=invite");
    http::Response res = serveRouted(*t.app, req);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(res.body)["link"].get<std::string>().starts_with("http://127.0.0.1:1/invite#c="));
    // The invite woke the relay loop: a wait now returns at once.
    EXPECT_TRUE(t.app->away.wake.wait(t.clock, std::chrono::seconds(60)));
  }
  TestPhone phone;
  http::Response paired;
  pair(*t.app, *phone.pairing(*t.app, "/p/tok/away-pair", {{"name", "Ann"}}), paired, PairKind::AtHome);
  {
    // Removing the only phone makes the status report phones as null again.
    FakeRequest req("POST", "/local/away?do=remove&id=" + phone.id);
    http::Response res = serveRouted(*t.app, req);
    EXPECT_TRUE(nlohmann::json::parse(res.body)["phones"].is_null());
    EXPECT_TRUE(fileJson(t)["phones"].empty());
  }
  {
    FakeRequest req("GET", "/local/away");
    // From this remote address the route answers 404.
    req.remote = "192.168.1.5:4000";
    http::Response res = serveRouted(*t.app, req);
    EXPECT_EQ(res.status, 404);
  }
}

TEST(Away, AddedTimeCarriesItsZone) {
  EXPECT_EQ(addedTime(TimePoint(std::chrono::seconds(1'800'000'000))), "2027-01-15T08:00:00Z");
}

TEST(Away, RelayBaseComesFromTheEnvironmentWithoutTrailingSlash) {
  EXPECT_EQ(relayBaseFrom(nullptr), kDefaultRelay);
  EXPECT_EQ(relayBaseFrom(""), kDefaultRelay);
  EXPECT_EQ(relayBaseFrom("https://r.example//"), "https://r.example");
}

TEST(WakeSignal, ASignalWhilePendingIsDroppedAndAWaitTakesIt) {
  FakeClock clock;
  WakeSignal w;
  // Two sends before a wait count as one, and the first wait takes it without sleeping.
  w.send();
  w.send();
  EXPECT_TRUE(w.wait(clock, std::chrono::seconds(60)));
  // With nothing pending the waiter sleeps the full 60 seconds of fake time and returns false.
  std::thread waiter([&] { EXPECT_FALSE(w.wait(clock, std::chrono::seconds(60))); });
  clock.waitForSleepers(1);
  clock.advance(std::chrono::seconds(60));
  waiter.join();
  // A send during the sleep ends it early and the wait returns true.
  std::thread woken([&] { EXPECT_TRUE(w.wait(clock, std::chrono::seconds(60))); });
  clock.waitForSleepers(1);
  w.send();
  woken.join();
}

// A loop's wait ends when its job is stopped, and a signal sent meanwhile is kept for later.
TEST(WakeSignal, AWaitEndsOnStopWithoutTakingASignal) {
  FakeClock clock;
  WakeSignal w;
  std::stop_source stop;
  // Stop ends the sleep; no signal was sent, so the wait returns false.
  std::thread waiter([&] { EXPECT_FALSE(w.wait(clock, std::chrono::hours(1), stop.get_token())); });
  clock.waitForSleepers(1);
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(w.wait(clock, std::chrono::hours(1), stop.get_token())) << "stopped already: no wait";
  // A signal sent after the stop is still taken: a pending signal skips the sleep, so stop does
  // not hide it.
  w.send();
  EXPECT_TRUE(w.wait(clock, std::chrono::hours(1), stop.get_token()));
}

}  // namespace
