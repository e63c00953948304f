// Serves a request through the receiver's own route table, as the server does: local-only routes
// and the phone and old-computer gates apply.
#pragma once
#include "common/routes.h"
#include "pc/startup.h"

inline http::Response serveRouted(App& app, http::Request& req) {
  http::RouteTable routes;
  registerRoutes(app, routes);
  http::Response res;
  routes.serve(req, res);
  return res;
}
