// The receiver's HTTP handlers, one per route (registered in startup.cc).
#pragma once
#include "common/http.h"
#include "common/routes.h"

struct App;

// A route handler that hands the request to h together with the app.
using AppHandler = void (*)(App&, http::Request&, http::Response&);
inline http::Handler withApp(App& app, AppHandler h) {
  return [&app, h](http::Request& q, http::Response& r) { h(app, q, r); };
}

void desktopPage(App& app, http::Request& req, http::Response& res);
void qrPNG(App& app, http::Request& req, http::Response& res);
void status(App& app, http::Request& req, http::Response& res);
void openFolder(App& app, http::Request& req, http::Response& res);
void localFile(App& app, http::Request& req, http::Response& res);

void startUpload(App& app, http::Request& req, http::Response& res);
void putChunk(App& app, http::Request& req, http::Response& res);
void finishUpload(App& app, http::Request& req, http::Response& res);

// Starts the firewall repair in the background unless one is running.
void startFirewallRepair(App& app);
