// The phone route: "/p/", the phone token, then the phone's own routes. Those are one table, built
// once with the App, that the token gate leads to at home, and that an away phone's opened request
// is handed to straight: it carries no token, its seal says which phone it is.
#pragma once
#include <memory>

#include "common/routes.h"

struct App;

// The phone's own routes below the token: the page, "log", "ping", the upload requests, and what
// the away feature offers a phone at home ("away-info", "away-pair"). Every request they take is a
// phone heard from; an error answer the table makes itself is an event.
std::shared_ptr<const http::RouteTable> makePhoneRoutes(App& app);
// Registers "/p/": the token gate in front of app.phoneRoutes.
void addPhoneRoute(App& app, http::RouteTable& routes);
