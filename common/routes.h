// The route table: exact patterns match their path; a pattern ending in "/" matches everything
// below it; the longest matching pattern wins; "/" catches the rest, and an exact route for "/"
// (or for a prefix) takes only that path itself. A route may be local-only
// (only this computer's own window may use it) and a prefix route may hold a table of its own.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http.h"

namespace http {

// Whether a request comes from this computer's own window: it came over TCP from a loopback
// address, its Host header is exactly a loopback name or address with an optional port, and
// nothing a browser marks as sent by another site (a foreign page can reach localhost, and DNS
// rebinding would let it read the answers). Tunnel and in-memory requests are never local.
bool isLocalRequest(const Request& req);
// "localhost", "127.0.0.1" or "[::1]", each with an optional port, and nothing else.
bool isLoopbackHost(std::string_view hostHeader);

enum class Access { Anyone, LocalOnly };

class RouteTable {
 public:
  // A refused local-only request gets this answer (404 "404 page not found" unless given).
  void add(std::string pattern, Handler handler, Access access = Access::Anyone, Handler refused = {});
  // A route for exactly this path even where it ends in "/": addExact("/") is the root alone, and
  // wins over a prefix route of the same pattern.
  void addExact(std::string path, Handler handler, Access access = Access::Anyone, Handler refused = {});
  // A prefix route ("/p/") with a table of its own. The gate sees each request first: it answers
  // it itself (and returns nullopt), or returns the path to look up in the sub-table ("/start").
  using Gate = std::function<std::optional<std::string>(Request&, Response&)>;
  RouteTable& addTable(std::string prefix, Gate gate, Access access = Access::Anyone);
  // The same with a table built elsewhere, which may be served on its own too.
  void addTable(std::string prefix, Gate gate, std::shared_ptr<const RouteTable> sub, Access access = Access::Anyone);
  // The handler for a path, or nullptr when nothing matches (or it is a sub-table).
  const Handler* match(std::string_view path) const;
  // Dispatches to the matching handler; 404 when none; a handler that throws answers 500.
  void serve(Request& req, Response& res) const;
  // Told of every error answer the table makes itself (a handler that threw): the request, the
  // status and what happened.
  using ErrorHook = std::function<void(const Request&, int status, const std::string& what)>;
  void setErrorHook(ErrorHook hook) { errorHook_ = std::move(hook); }
  // Told of every request this table dispatches, before it looks for the route; in a sub-table,
  // once the gate has let the request in.
  using ArrivalHook = std::function<void(Request&)>;
  void setArrivalHook(ArrivalHook hook) { arrivalHook_ = std::move(hook); }

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    Access access = Access::Anyone;
    Handler refused;
    Gate gate;
    std::shared_ptr<const RouteTable> sub;
    bool exact = false;
  };
  const Route* find(std::string_view path) const;
  void dispatch(std::string_view path, Request& req, Response& res) const;
  std::vector<Route> routes_;
  ErrorHook errorHook_;
  ArrivalHook arrivalHook_;
};

}  // namespace http
