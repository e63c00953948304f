// The receiver ends cleanly: destroying the App stops every background job it started (the relay
// loop, the free route, the watch, a quit on its way, tidy) and joins them, without the clock
// moving and without anything left behind (the leak checker of the sanitizer build would say).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "common/seal.h"
#include "common/stream.h"
#include "common/tunnel.h"
#include "pc/away/away.h"
#include "pc/away/direct.h"
#include "pc/away/tunnel.h"
#include "pc/away/upnp.h"
#include "pc/library/tidy.h"
#include "pc/startup.h"
#include "pc/window/housekeeping.h"
#include "tests/support/fake_request.h"
#include "tests/support/routed.h"
#include "tests/support/test_app.h"

namespace {

using namespace std::chrono_literals;

const std::string kPhone = "0e9f6a1c-1111-2222-3333-aaaaaaaaaaaa";

// A receiver with one paired phone (so the relay loop and the free route have work) whose free
// route asks no router and knows no addresses.
void pairAndQuietRouter(TestApp& t) {
  loadAway(*t.app);
  t.app->away.relayBase = "http://relay.test:8080";
  t.app->away.phones[kPhone] = {"Ann", away::base64(std::string(32, 'k')), "2027-01-15T08:00:00Z", true};
  t.app->settings.directPort = 0;
  t.app->direct.finder = [](const std::string&) { return FoundServices{}; };
  t.app->direct.interfaceAddresses = [] { return std::vector<std::string>{}; };
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Shutdown, DestroyingTheAppStopsEveryJobItStarted) {
  TestApp t;
  pairAndQuietRouter(t);
  App& app = *t.app;
  std::atomic<int> dials{0};
  RelayDialer failing = [&](const std::string&) -> Result<std::unique_ptr<http::Stream>> {
    ++dials;
    return fail("connection refused", ErrorKind::Refused);
  };
  app.jobs.start("relay loop", [&app, failing](std::stop_token stop) { relayLoop(app, failing, stop); });
  startDirect(app, [&app](http::Request& q, http::Response& r) { relayHandler(app, q, r); });
  app.jobs.start("auto exit", [&app](std::stop_token stop) { autoExit(app, stop); });
  {
    FakeRequest tidy("POST", "/local/tidy");
    EXPECT_EQ(serveRouted(app, tidy).status, 200);
    FakeRequest quit("POST", "/local/quit", "x");
    EXPECT_EQ(serveRouted(app, quit).status, 200);
  }
  // The relay loop waits out its backoff, the free route its next refresh, the watch its next
  // look, the quit its pause.
  t.clock.waitForSleepers(4);
  auto running = app.jobs.running();
  for (const char* name : {"relay loop", "free route server", "free route refresh", "auto exit", "quit"})
    EXPECT_TRUE(has(running, name)) << name;
  EXPECT_EQ(dials, 1);
  {
    std::lock_guard lock(app.away.mu);
    EXPECT_EQ(app.away.problem, "can't reach the relay: connection refused");
  }

  t.app->log.drain();
  t.app.reset();  // hangs here when a job does not stop
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(t.exitCode, -1) << "a quit still pausing ends with the App, not with an exit";
}

// A tunnel the relay keeps open, with a relayed connection that never sends its request: both end
// when the App goes.
TEST(Shutdown, AnOpenTunnelAndItsStreamsEndWithTheApp) {
  TestApp t;
  pairAndQuietRouter(t);
  App& app = *t.app;
  std::unique_ptr<tunnel::Session> relaySide;
  std::unique_ptr<http::Stream> opened;
  std::atomic<bool> relayReady{false};
  std::jthread relay;
  RelayDialer dial = [&](const std::string&) -> Result<std::unique_ptr<http::Stream>> {
    auto [mine, theirs] = http::memoryPipe();
    relay = std::jthread([&, s = std::move(theirs)]() mutable {
      std::string got;
      char buf[512];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = s->readSome(buf, sizeof buf);
        if (!n || *n == 0) return;
        got.append(buf, *n);
      }
      (void)s->writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: pltunnel\r\nConnection: Upgrade\r\n\r\n");
      tunnel::Options opt;
      opt.role = tunnel::Role::Client;
      opt.clock = &t.clock;
      relaySide = std::make_unique<tunnel::Session>(std::move(s), opt);
      auto stream = relaySide->open();
      if (stream) opened = std::move(*stream);
      relayReady = true;
    });
    return std::move(mine);
  };
  app.jobs.start("relay loop", [&app, dial](std::stop_token stop) { relayLoop(app, dial, stop); });
  while (!relayReady) std::this_thread::yield();
  ASSERT_TRUE(opened);
  while (!has(app.jobs.running(), "relayed stream")) std::this_thread::yield();
  {
    std::lock_guard lock(app.away.mu);
    EXPECT_TRUE(app.away.online);
  }

  t.app->log.drain();
  t.app.reset();  // hangs here when the tunnel or its stream outlives the stop
  char c;
  auto n = opened->readSome(&c, 1);  // the receiver's end of the stream has gone
  EXPECT_TRUE(!n || *n == 0);
  relaySide->close();
}

TEST(Settings, ReadFromTheEnvironmentAsGiven) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    std::function<void(const Settings&)> check;
  };
  std::vector<Case> cases = {
      {{}, [](const Settings& s) {
         EXPECT_EQ(s.port, 8765);
         EXPECT_EQ(s.directPort, 8766);
         EXPECT_EQ(s.relayBase, kDefaultRelay);
         EXPECT_EQ(s.testToken, "");
         EXPECT_EQ(s.choose, "");
         EXPECT_FALSE(s.maxConnections || s.bodyIdleMs || s.writeTimeoutMs || s.headerTimeoutMs);
       }},
      {{{"PELORIN_PORT", "9001"}, {"PELORIN_DIRECT_PORT", "9002"}, {"PL_RELAY", "http://127.0.0.1:7/"}},
       [](const Settings& s) {
         EXPECT_EQ(s.port, 9001);
         EXPECT_EQ(s.directPort, 9002);
         EXPECT_EQ(s.relayBase, "http://127.0.0.1:7");
       }},
      {{{"PELORIN_PORT", "70000"}, {"PL_RELAY", ""}, {"PELORIN_DIRECT_PORT", "0"}}, [](const Settings& s) {
         EXPECT_EQ(s.port, 8765);
         EXPECT_EQ(s.relayBase, kDefaultRelay);
         EXPECT_EQ(s.directPort, 0);
       }},
      {{{"PELORIN_PORT", "0"}}, [](const Settings& s) { EXPECT_EQ(s.port, 8765); }},
      {{{"AMBREL_TEST_TOKEN", "abcdefghij"}, {"PELORIN_CHOOSE", "/mnt/x"}, {"PELORIN_RELAY_CA", "/ca.pem"},
        {"PELORIN_UPNP_DESC", "http://127.0.0.1:5/d.xml"}},
       [](const Settings& s) {
         EXPECT_EQ(s.testToken, "abcdefghij");
         EXPECT_EQ(s.choose, "/mnt/x");
         EXPECT_EQ(s.relayCA, "/ca.pem");
         EXPECT_EQ(s.upnpDesc, "http://127.0.0.1:5/d.xml");
       }},
      {{{"PELORIN_MAX_CONNECTIONS", "5"}, {"PELORIN_BODY_IDLE_MS", "250"}, {"PELORIN_WRITE_TIMEOUT_MS", "0"},
        {"PELORIN_HEADER_TIMEOUT_MS", "12x"}},
       [](const Settings& s) {
         EXPECT_EQ(s.maxConnections, 5);
         EXPECT_EQ(s.bodyIdleMs, 250);
         EXPECT_FALSE(s.writeTimeoutMs);   // not above 0
         EXPECT_FALSE(s.headerTimeoutMs);  // not a whole number
       }},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    const Vars& vars = cases[k].vars;
    cases[k].check(readSettings([&vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    }));
  }
}

}  // namespace
