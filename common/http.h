// The HTTP seam: handlers see a Request and fill a Response and never know which transport
// (TCP, a tunnel stream, an in-memory recorder) carries them. No Beast or Asio in here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/stream.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name, in any case; nullptr when there is none.
const Header* findHeader(const std::vector<Header>& headers, std::string_view name);

class Request {
 public:
  virtual ~Request() = default;

  std::string method;   // "GET", "POST", ...
  std::string target;   // raw request target, "/p/abc/chunk?id=1&off=0"
  std::string path;     // percent-decoded path of the target
  std::string rawQuery; // after "?", undecoded
  std::vector<Header> headers;
  std::string remote;   // "127.0.0.1:51234" or "[::1]:51234"
  // How the request arrived; set by whatever made it. Memory, the default, is never local.
  Transport transport = Transport::Memory;
  std::optional<int64_t> contentLength;

  // Header value by name, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query key, percent-decoded; empty when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // The remote address without its port ("::1" for "[::1]:5").
  std::string remoteHost() const;

  // Reads up to n body bytes. 0 means the body has ended.
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;
  // Reads the body up to limit bytes; the rest stays unread.
  Result<std::string> readBody(size_t limit);
};

// A response is a record the transport writes once the handler returns: status, headers and
// either a body held in memory or a slice of an open file streamed from disk.
class Response {
 public:
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  struct FileSlice {
    std::shared_ptr<File> file;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::optional<FileSlice> file;
  bool closeConnection = false;
  // With status 101: once the answer's header is out, the connection loop hands the connection
  // over as a stream (any bytes that came behind the request kept in front) and is done with it.
  // Runs on the connection's thread; the stream is the callee's from then on.
  std::function<void(std::unique_ptr<Stream>)> upgrade;

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  void write(std::string_view data) { body.append(data); }
};

using Handler = std::function<void(Request&, Response&)>;

// What a request whose handler threw gets: a fresh 500 with the generic JSON error.
inline void setInternalError(Response& res) {
  res = Response();
  res.status = 500;
  res.body = "{\"error\":\"internal error\"}\n";
}

// Parses a query string into key -> values (percent-decoded, '+' as space).
std::multimap<std::string, std::string> parseQuery(std::string_view raw);
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Percent-encodes (%XX, capitals) every byte but ASCII letters, digits, "-._~" and those in keep.
std::string percentEncode(std::string_view s, std::string_view keep = {});
// A query value as a form writes it: space as "+", everything else as percentEncode.
std::string formEncode(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

}  // namespace http
