/*
 * Ties the away pieces together: startAway loads the record, then starts the relay loop and the
 * free route, both handing sealed requests to relayHandler. awayStatus and awayLocal report and
 * change the record under the away lock.
 */
#include "pc/away/anywhere.h"

#include "common/reply.h"
#include "pc/app.h"
#include "pc/away/away.h"
#include "pc/away/direct.h"
#include "pc/away/tunnel.h"

nlohmann::json awayStatus(App& app) {
  // Takes the away lock itself, so callers must not already hold it. directInfo then takes the
  // direct-route lock inside it, which keeps the stated lock order.
  std::lock_guard lock(app.away.mu);
  AwayState& a = app.away;
  nlohmann::json phones = nullptr;
  if (!a.phones.empty()) {
    phones = nlohmann::json::array();
    for (const auto& [id, p] : a.phones)
      phones.push_back({{"id", id}, {"name", p.name}, {"added", p.added}, {"invited", p.away}});
  }
  return {{"online", a.online}, {"problem", a.problem}, {"phones", phones}, {"direct", directInfo(app)}};
}

void awayLocal(App& app, http::Request& req, http::Response& res) {
  res.setHeader("Content-Type", "application/json");
  std::string what = req.query("do");
  if ((what == "invite" || what == "remove") && req.method != "POST") {
    jsonErr(app, res, 405, "POST only");
    return;
  }
  if (what == "invite") {
    std::string link = newInvite(app);
    // Both loops are woken so that the new invite is served now instead of after their next sleep.
    app.away.wake.send();
    app.away.directWake.send();
    http::sendJson(res, 200, {{"link", link}});
    return;
  }
  if (what == "remove") {
    std::string id = req.query("id");
    std::lock_guard lock(app.away.mu);
    app.away.phones.erase(id);
    saveAwayLocked(app.away);
  }
  http::sendJson(res, 200, awayStatus(app));
}

void startAway(App& app) {
  loadAway(app);
  app.jobs.start("relay loop", [&app](std::stop_token stop) { relayLoop(app, realRelayDialer(app.settings.relayCA), stop); });
  startDirect(app, [&app](http::Request& q, http::Response& r) { relayHandler(app, q, r); });
}
