/*
 * Moves the firewall state text through "checking", "fixing", "ok" or "blocked" while the platform
 * check and repair run through the App's Env, and keeps the threads of repairs started in the
 * background. Each state is set before the slow step it names, so the status shows it while that
 * step runs. startFirewallRepair claims "fixing" first, so a press while a repair holds that state
 * starts nothing.
 */
#include "pc/window/firewall.h"

#include <optional>
#include <string>

#include "pc/app.h"
#include "pc/handlers.h"

void FirewallState::runInBackground(std::function<void()> work) {
  std::lock_guard lock(threadMu_);
  // Removing an entry destroys its jthread, which joins it; only threads whose work has already
  // returned are removed.
  std::erase_if(repairs_, [](const Background& b) { return b.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  repairs_.push_back({done, std::jthread([work = std::move(work), done] {
                        work();
                        *done = true;
                      })});
}

void FirewallState::waitForRepair() {
  std::lock_guard lock(threadMu_);
  // A jthread joins when destroyed, so clearing returns only after every repair has ended, and
  // threadMu_ keeps new ones out meanwhile.
  repairs_.clear();  // each jthread joins as it goes
}

void setFW(App& app, std::string state) { app.firewall.set(std::move(state)); }

std::string getFW(App& app) { return app.firewall.get(); }

bool firewallNeedsFix(App& app) {
  Result<std::string> out = app.env.checkFirewall();
  if (!out) {
    app.log.logf("firewall check failed: %v", out.error());
    return false;
  }
  // The text is searched, not compared, so "NEED\r\n" counts.
  return out->find("NEED") != std::string::npos;
}

void ensureFirewall(App& app) {
  setFW(app, "checking");
  if (firewallNeedsFix(app)) {
    fixFirewall(app);
    return;
  }
  app.log.logf("firewall: phones allowed on all networks");
  setFW(app, "ok");
}

void fixFirewall(App& app) {
  setFW(app, "fixing");
  app.log.logf("firewall: asking Windows for permission to let phones connect");
  std::optional<Error> err;
  Result<int> status = app.env.repairFirewall();
  if (!status) err = status.error();
  else if (*status != 0) err = Error{"exit status " + std::to_string(*status)};
  // A failed run is not checked again: its error is what the person needs to hear about.
  if (err || firewallNeedsFix(app)) {
    app.log.logf("firewall: not fixed (%v)", err ? err->text : std::string("<nil>"));
    setFW(app, "blocked");
    return;
  }
  app.log.logf("firewall: fixed, phones allowed on all networks");
  setFW(app, "ok");
}

void startFirewallRepair(App& app) {
  // A false claim means the state already reads "fixing".
  if (!app.firewall.claimFixing()) return;
  app.firewall.runInBackground([&app] { fixFirewall(app); });
}
