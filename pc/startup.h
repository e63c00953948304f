// Start-up of the receiver: the two codes its addresses carry, the single-instance handshake,
// the addresses, the route table and the lifecycle endpoints.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/http_server.h"
#include "common/routes.h"

struct App;

// The phone token kept in "phone-link-code.txt" (fresh, and not saved, without a settings folder).
std::string stableToken(const std::optional<std::filesystem::path>& settings);
// The computer code kept in the named file of the settings folder.
std::string stableCode(const std::optional<std::filesystem::path>& settings, const std::string& fileName);
std::string freshToken();

// What the handshake found on the standard port.
enum class Handshake { NoneThere, SameVersionRunning, OtherToldToQuit };
// Asks a copy on 127.0.0.1:port for its status; opens its window when it is this version, or
// tells it to quit and waits for it to end.
Handshake singleInstance(App& app, int port);

void buildAddresses(App& app);
void printBanner(App& app);
// The one line printed under the banner when the window cannot open (no screen, no browser).
void printNoWindow();
void registerRoutes(App& app, http::RouteTable& routes);
// Server settings (the limits in the App's settings override the defaults, for tests) and error
// events from the server and the route table.
void wireServer(App& app, http::Server& server, http::RouteTable& routes);

void fixfwHandler(App& app, http::Request& req, http::Response& res);
void quitHandler(App& app, http::Request& req, http::Response& res);
void byeHandler(App& app, http::Request& req, http::Response& res);
