/*
 * Serves two embedded icon images at fixed paths: serveIcon wraps a byte getter and a MIME type
 * into a handler that answers 200 with that type, a one-day cache lifetime (86400 seconds) and a
 * copy of the bytes.
 */
#include "pc/routes/icon.h"

#include <string>
#include <string_view>

namespace embedded {
std::string_view iconIco();
std::string_view iconPng();
}  // namespace embedded

namespace {
http::Handler serveIcon(std::string_view (*bytes)(), const char* type) {
  return [bytes, type](http::Request&, http::Response& res) {
    res.status = 200;
    res.setHeader("Content-Type", type);
    res.setHeader("Cache-Control", "max-age=86400");
    res.body = std::string(bytes());
  };
}
}  // namespace

void addIconRoutes(http::RouteTable& routes) {
  routes.addExact("/favicon.ico", serveIcon(embedded::iconIco, "image/x-icon"));
  routes.addExact("/apple-touch-icon.png", serveIcon(embedded::iconPng, "image/png"));
}
