// A small HTTP/1.1 client: one request per connection, a time-out over the whole exchange.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http.h"

namespace http {

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
};

Result<ClientResponse> fetch(const ClientRequest& req);

}  // namespace http
