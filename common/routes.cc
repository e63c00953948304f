/*
 * Decides whether a request comes from this computer's own window and routes requests through a
 * RouteTable. serve wraps dispatch, which fires the arrival hook, picks a route with find, applies
 * the local-only check and then calls the handler or passes the gate's path down to a sub-table's
 * dispatch. Only the top table's serve catches exceptions, so a throw below it, even in a
 * sub-table's handler, is reported through the top table's error hook.
 */
#include "common/routes.h"

#include <exception>

#include "common/net.h"
#include "common/reply.h"

namespace http {

// Example: "[::1]:8765" passes, "[::1]x" fails on the character after "]", and "LOCALHOST:80"
// passes because the name is compared without case.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (!name.empty() && name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (name.substr(1, end - 1) != "::1") return false;
  } else {
    auto colon = name.find(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    if (!iequals(name, "localhost") && name != "127.0.0.1") return false;
  }
  // A port is digits only: "127.0.0.1:1@evil.example" names another host.
  if (port) {
    if (port->empty() || port->size() > 5) return false;
    for (char c : *port)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isLocalRequest(const Request& req) {
  if (req.transport != Transport::Tcp) return false;
  if (!isLoopbackAddress(req.remoteHost())) return false;
  std::string host = req.header("Host");
  if (!isLoopbackHost(host)) return false;
  if (req.hasHeader("Sec-Fetch-Site")) {
    std::string site = req.header("Sec-Fetch-Site");
    if (!iequals(site, "same-origin") && !iequals(site, "none")) return false;
  }
  if (req.hasHeader("Origin") && req.header("Origin") != "http://" + host) return false;
  return true;
}

void RouteTable::add(std::string pattern, Handler handler, Access access, Handler refused) {
  routes_.push_back({std::move(pattern), std::move(handler), access, std::move(refused), {}, nullptr});
}

void RouteTable::addExact(std::string path, Handler handler, Access access, Handler refused) {
  routes_.push_back({std::move(path), std::move(handler), access, std::move(refused), {}, nullptr, true});
}

// The returned reference stays valid as routes_ grows, because the sub-table lives behind the
// shared pointer held in the route.
RouteTable& RouteTable::addTable(std::string prefix, Gate gate, Access access) {
  auto sub = std::make_shared<RouteTable>();
  routes_.push_back({std::move(prefix), {}, access, {}, std::move(gate), sub});
  return *sub;
}

void RouteTable::addTable(std::string prefix, Gate gate, std::shared_ptr<const RouteTable> sub, Access access) {
  routes_.push_back({std::move(prefix), {}, access, {}, std::move(gate), std::move(sub)});
}

const RouteTable::Route* RouteTable::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // This parses as (exact or no trailing slash) ? equality : prefix. When lengths tie, an exact
    // route replaces the current best; otherwise the earlier route stays. Exact "/c/" and prefix
    // "/c/" both match "/c/", and the exact one wins whichever was added first.
    bool hit = r.exact || !r.pattern.ends_with('/') ? path == r.pattern : path.starts_with(r.pattern);
    if (!hit) continue;
    if (!best || r.pattern.size() > best->pattern.size() || (r.pattern.size() == best->pattern.size() && r.exact))
      best = &r;
  }
  return best;
}

const Handler* RouteTable::match(std::string_view path) const {
  const Route* r = find(path);
  return r && !r->sub ? &r->handler : nullptr;
}

void RouteTable::dispatch(std::string_view path, Request& req, Response& res) const {
  // Runs even for requests that end in a 404 or a refusal.
  if (arrivalHook_) arrivalHook_(req);
  const Route* r = find(path);
  if (!r) {
    notFound(res);
    return;
  }
  if (r->access == Access::LocalOnly && !isLocalRequest(req)) {
    if (r->refused) r->refused(req, res);
    else notFound(res);
    return;
  }
  if (r->sub) {
    // Without a gate, the sub-table looks up the same path unchanged.
    std::optional<std::string> rest = r->gate ? r->gate(req, res) : std::optional<std::string>(std::string(path));
    if (rest) r->sub->dispatch(*rest, req, res);
    return;
  }
  r->handler(req, res);
}

void RouteTable::serve(Request& req, Response& res) const {
  std::string what;
  try {
    dispatch(req.path, req, res);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  setInternalError(res);
  if (errorHook_) errorHook_(req, 500, what);
}

}  // namespace http
