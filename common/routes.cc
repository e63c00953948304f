#include "common/routes.h"

#include <exception>

#include "common/reply.h"

namespace http {

void RouteTable::add(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

const Handler* RouteTable::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool hit = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best ? &best->handler : nullptr;
}

void RouteTable::serve(Request& req, Response& res) const {
  const Handler* h = match(req.path);
  if (!h) {
    notFound(res);
    return;
  }
  try {
    (*h)(req, res);
  } catch (const std::exception& e) {
    res = Response();
    res.status = 500;
    res.body = std::string("{\"error\":\"internal error\"}\n");
  } catch (...) {
    res = Response();
    res.status = 500;
    res.body = "{\"error\":\"internal error\"}\n";
  }
}

}  // namespace http
