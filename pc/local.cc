#include "pc/local.h"

#include "common/net.h"

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // Bracketed IPv6 accepts only [::1], with nothing after it or a ':' after it.
  if (!name.empty() && name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, end - 1);
    return name == "::1";
  }
  // Otherwise the text before the first colon must be localhost (in any case) or 127.0.0.1.
  auto colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  return http::iequals(name, "localhost") || name == "127.0.0.1";
}

bool isLocal(const http::Request& req) {
  if (!isLoopbackAddress(req.remoteHost())) return false;
  std::string host = req.header("Host");
  if (!isLoopbackHost(host)) return false;
  if (http::iequals(req.header("Sec-Fetch-Site"), "cross-site")) return false;
  if (req.hasHeader("Origin") && req.header("Origin") != "http://" + host) return false;
  return true;
}
