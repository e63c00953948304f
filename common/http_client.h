// The one HTTP/1.1 client (sender programs, relay dialling, tests): a keep-alive pool per host,
// request bodies from memory or a slice of a file, a time limit per read and per whole request,
// cancellation, and TLS with server name and ALPN. Callers hold an HttpClient, so their tests can
// put a fake receiver behind it. Its connections come from the dialler (common/dial.h); the same
// exchange of one request and its answer also runs over any stream already open.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Runs f once the token is cancelled (at once when it already is) until unwatch(id); f must not
  // block. After unwatch returns, f is not running and never will.
  uint64_t watch(std::function<void()> f);
  void unwatch(uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> watchers_;
};

// "http://host:port/path?query" or "https://..." taken apart. The scheme is either, in any case.
struct Url {
  bool tls = false;
  std::string host;    // a name or an address, IPv6 without its brackets
  std::string port;    // "80" or "443" when the URL names none
  std::string target;  // "/path?query", "/" when the URL has no path; never the "#" part
};
Result<Url> parseUrl(std::string_view url);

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
  struct ReadBody {
    std::function<Result<size_t>(char*, size_t)> read;  // like Stream::readSome; 0: the end
    int64_t length = 0;                                 // exactly this many bytes go out
  };
  std::optional<ReadBody> bodyReader;  // or read from a source as it goes out (a relayed request)
  std::chrono::milliseconds timeout{30000};      // the whole exchange
  std::chrono::milliseconds readTimeout{0};      // between two reads of the answer; 0: none
  std::shared_ptr<CancelToken> cancel;
  int64_t answerLimit = -1;  // the answer's body at most this many bytes (else kind TooBig); -1: any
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

// One request and its whole answer over a stream already open (a tunnel stream, a connection
// dialled by hand). req.url is a full URL or only the target ("/path?query"); a request that
// names no Host gets the URL's, or none. The stream stays open; what came after the answer is lost.
Result<ClientResponse> exchange(Stream& stream, const ClientRequest& req);

// Sends an upgrade request (req.headers name "Upgrade"; "Connection: Upgrade" is added when the
// request has no Connection) on a stream already open, as exchange() does. On 101: the answer's
// header and the stream, with any bytes that came right behind the answer kept in front. On any
// other status: the whole answer (its body at most 64 KiB unless req.answerLimit says otherwise)
// and no stream; the stream is closed.
struct Upgraded {
  ClientResponse response;
  std::unique_ptr<Stream> stream;  // set on 101 only
};
Result<Upgraded> upgradeStream(std::unique_ptr<Stream> stream, const ClientRequest& req);

}  // namespace http
