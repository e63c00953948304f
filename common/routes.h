// The route table: exact patterns match their path; a pattern ending in "/" matches everything
// below it; the longest matching pattern wins; "/" catches the rest.
#pragma once
#include <string>
#include <vector>

#include "common/http.h"

namespace http {

class RouteTable {
 public:
  void add(std::string pattern, Handler handler);
  // The handler for a path, or nullptr when nothing matches.
  const Handler* match(std::string_view path) const;
  // Dispatches to the matching handler; 404 when none; a handler that throws answers 500.
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http
