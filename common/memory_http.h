// Requests and answers held in memory: for handler tests, and for requests that arrive other than
// on a connection of their own (a relayed request handed over as bytes or as a record).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "common/http_server.h"

namespace http {

// A request whose body is a string. Its transport is Memory unless the maker says otherwise,
// so it is never taken for this computer's own window by accident.
class MemoryRequest : public Request {
 public:
  MemoryRequest() = default;
  // Sets method, target, path (percent-decoded), query, body and its Content-Length.
  MemoryRequest(std::string method, std::string target, std::string body = "");

  Result<size_t> readSome(char* buf, size_t n) override;

  std::string body;
  size_t pos = 0;  // how much of the body has been read
};

// Runs the handler on a request record and returns the answer record; a handler that throws
// answers 500 with the same text the connection loop uses.
Response serveRecord(const Handler& handler, Request& req);

// Serves raw HTTP/1.1 bytes (one or more requests, as a client would send them on one connection)
// through the connection loop on a memory pipe whose peer is `remote`, and returns the answers in
// order, each with its status, headers and body. A file answer comes back as its bytes. The
// answers end early where the connection loop closed the connection (a malformed request).
Result<std::vector<Response>> serveBytes(const Handler& handler, std::string_view bytes, std::string remote = "memory",
                                         ConnectionOptions options = {});

}  // namespace http
