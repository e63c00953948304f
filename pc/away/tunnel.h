// The relay tunnel: the loop that keeps one tunnel to the relay while sending from anywhere is in
// use, one attempt (dial, upgrade, serve the streams), and the handler of relayed requests, which
// the free route shares. The away lock is taken only briefly: to read the identity, to look up a
// phone, and to set "online" and "problem".
#pragma once
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/http.h"
#include "common/stream.h"

struct App;

// Opens a connection to the relay named by the base URL: TLS for "https" (server name, ALPN
// "http/1.1"), plain TCP otherwise; at most 15 s; keep-alive probes. caFile (PELORIN_RELAY_CA)
// names extra trusted certificates when not empty.
using RelayDialer = std::function<Result<std::unique_ptr<http::Stream>>(const std::string& base)>;
RelayDialer realRelayDialer(const std::string& caFile);

// One attempt: dial, upgrade, serve the tunnel until it ends or stop is requested; the failure
// or the end reason.
Error relayOnce(App& app, const RelayDialer& dial, std::stop_token stop = {});
// Runs for the whole life of the receiver, until stop is requested.
void relayLoop(App& app, const RelayDialer& dial, std::stop_token stop);
// A request that came through the relay or the free route, answered as the away table
// (common/away_routes.h) says: pairing by invite, the free route's addresses, or, once its seal
// opened, the phone's own routes (App::phoneRoutes).
void relayHandler(App& app, http::Request& req, http::Response& res);
