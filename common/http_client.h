// The one HTTP/1.1 client (sender programs, relay dialling, tests): a keep-alive pool per host,
// request bodies from memory or a slice of a file, a time limit per read and per whole request,
// cancellation, and TLS with server name and ALPN. Callers hold an HttpClient, so their tests can
// put a fake receiver behind it.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/http.h"
#include "common/stream.h"

namespace http {

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

// Cancels the requests that carry it, waiting or in flight (they fail with kind Cancelled).
class CancelToken {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  std::vector<Header> headers;
  std::string body;  // sent when bodyFile is empty
  struct FileBody {
    std::shared_ptr<File> file;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::optional<FileBody> bodyFile;  // streamed with positioned reads, never held whole
  std::chrono::milliseconds timeout{30000};      // the whole exchange
  std::chrono::milliseconds readTimeout{0};      // between two reads of the answer; 0: none
  std::shared_ptr<CancelToken> cancel;
};

struct ClientOptions {
  size_t connectionsPerHost = 8;             // kept-alive connections per host:port
  std::chrono::milliseconds connectTimeout{15000};
  std::string alpn{};                        // for https, e.g. "http/1.1"; empty: none offered
  bool verifyPeer = true;                    // https: check the certificate and the server name
  std::string caFile{};                      // https: extra trusted certificates (tests)
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Network failures and time-outs are errors; any HTTP status is a response.
  virtual Result<ClientResponse> send(const ClientRequest& req) = 0;
  // Sends req (an Upgrade request) and, when the answer is 101, hands over the connection as a
  // raw stream; the 101 response's header lands in *head. Any other status is an error of kind
  // Refused whose text is "STATUS BODY".
  virtual Result<std::unique_ptr<Stream>> upgrade(const ClientRequest& req, ClientResponse* head) = 0;
};

std::unique_ptr<HttpClient> makeHttpClient(ClientOptions options = {});

// One request on a connection of its own (kept for simple callers).
Result<ClientResponse> fetch(const ClientRequest& req);

}  // namespace http
