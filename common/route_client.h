// The one client of the receiver's sending protocol (ping, check, "one", start/chunk/finish, log)
// for both senders and pelorin-away. It speaks through a Transport: plain HTTP to an
// old-computer route base, or sealed requests through a relay or straight to the free route
// (route_sealed.h). Each program keeps its own retry rules and texts through Options and by
// reading a Failure; nothing in a Client changes after construction, so many tasks use one.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/file.h"
#include "common/http_client.h"
#include "common/protocol.h"

namespace route {

// A check asks about this many files per request.
inline constexpr size_t kCheckBatch = 1000;

// One request, relative to the route: the sub-path with its query ("chunk?id=7&off=0").
struct Request {
  std::string method = "POST";
  std::string path;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::chrono::milliseconds timeout{120000};  // the whole exchange
  std::chrono::milliseconds readTimeout{0};   // between two reads of the answer; 0: none
};

// An answer as it came back.
struct Answer {
  int status = 0;
  std::string body;
  bool byTheWay = false;  // answered by the way there (a relay), not by the receiver
};

// How requests reach the receiver.
class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. The body is lent: it is back in req when this returns. A failed connection is
  // an error; any status is an answer. Errors of kind Invalid (the request can't be sent this
  // way, or its answer can't be read) and Cancelled are never tried again.
  virtual Result<Answer> exchange(Request& req) = 0;
};

// Plain HTTP to a route base ("http://10.0.0.213:8765/c/441350/"): every URL is the base followed
// by the sub-path. A URL with a space, a control or a non-ASCII byte is not sent (Invalid).
class PlainTransport : public Transport {
 public:
  PlainTransport(http::HttpClient& http, std::string base) : http_(http), base_(std::move(base)) {}
  Result<Answer> exchange(Request& req) override;

 private:
  http::HttpClient& http_;
  const std::string base_;
};

struct Options {
  // The sender's kind ("Windows PC", "Mac"): "from" of check, "one" and start, whose start
  // carries "path" too. Empty: a phone's sending (no "from", no "path").
  std::string from;
  // Query values: space as "+" (as a form writes them), else every reserved byte percent-encoded.
  bool plusForSpace = false;
  // Files up to this size go in one request ("one"); below 0: never (the phone route has none).
  int64_t oneLimit = protocol::kOneLimit;
  // A file sent in one request must end at its size; one that grew since it was counted is a
  // read failure.
  bool refuseGrown = false;
  int lanes = 4;  // pieces of one file in flight
  // A lane's failure stops the other lanes taking further pieces; else they send the rest.
  bool stopAtFirstError = true;

  // Tries: a request is sent up to `attempts` times; after failed attempt i (from 0) it waits
  // pause × (i + 1), after the last one too when pauseAfterLast.
  int attempts = protocol::kAttempts;
  Duration pause = std::chrono::milliseconds(600);
  bool pauseAfterLast = true;
  // A failed connection is tried again, and so is an answer outside 2xx except these statuses.
  std::vector<int> finalStatuses = {403};
  // Pieces are tried again whatever the answer (finalStatuses do not apply to them).
  bool retryRefusedPieces = false;
  // Every answer of the receiver is final: only a failed connection and the way there's 502 and
  // 503 (a relay that can't carry the request just then) are tried again.
  bool answersFinal = false;
  // Event lines are tried like other requests; else they go once.
  bool retryLog = false;

  std::chrono::milliseconds timeout{120000};    // every request but event lines
  std::chrono::milliseconds readTimeout{0};     // between two reads of an answer; 0: none
  std::chrono::milliseconds logTimeout{120000};  // an event line, with no read limit
};

// Why a check or a file failed. Each program turns it into its own text.
struct Failure {
  enum class Kind {
    Read,      // the local file could not be opened or read (error.text empty: it came short
               // or had grown)
    NoAnswer,  // the last attempt got no answer: error is the transport's
    Refused,   // the last answer was not a success: answer
    NoId,      // start answered neither "skip" nor an upload id
  };
  Kind kind = Kind::NoAnswer;
  Error error;
  Answer answer;
  bool piece = false;  // the failing request was a piece ("chunk")
};

// The failure that a request's last outcome, not a success, stands for.
Failure failureOf(Result<Answer> last, bool piece = false);

template <class T>
using Outcome = std::expected<T, Failure>;

// One entry of a check: the kept path, the size (-1: unknown) and, to ask by content, the
// SHA-256 in hexadecimal.
struct CheckEntry {
  std::string path;
  int64_t size = -1;
  std::optional<std::string> hash;
};

// One local file to send.
struct Upload {
  std::filesystem::path file;
  int64_t size = 0;       // the file must have exactly this size
  int64_t modified = 0;   // milliseconds since 1970 UTC; 0: none
  std::string keptPath;   // "path" and "p": where the receiver keeps it (with Options::from)
};

struct Sent {
  bool skipped = false;  // start said the receiver has it already; nothing was sent
  std::string answer;    // the body of the last answer ("one" or "finish")
};

// Called with byte counts as parts of a file become safe on the receiver (or were there
// already); from several lanes at once.
using SentFn = std::function<void(int64_t)>;

// A ping's answer read: nothing when it is not a JSON object; each field when it is text.
struct PingReply {
  std::optional<std::string> computer, root;
};
std::optional<PingReply> readPing(const std::string& body);

class Client {
 public:
  Client(std::unique_ptr<Transport> transport, Clock& clock, Options options)
      : transport_(std::move(transport)), clock_(clock), options_(std::move(options)) {}

  const Options& options() const { return options_; }

  // GET "ping", once.
  Result<Answer> ping() const;
  // A request tried by the rules of Options; the last outcome, whatever it is.
  Result<Answer> request(Request req) const;
  // POST "log" with the line; its outcome is nobody's business.
  void log(std::string line) const;
  // The indexes of the entries the receiver holds, asked in batches of kCheckBatch.
  Outcome<std::set<size_t>> check(const std::vector<CheckEntry>& entries) const;
  // Sends a file: in one request up to oneLimit, else start, pieces of protocol::kPiece (those
  // the receiver lists in "have" are neither read nor sent), finish.
  Outcome<Sent> send(const Upload& up, const SentFn& sent) const;

  // A query value, encoded as Options say.
  std::string escape(std::string_view s) const;

 private:
  Request make(std::string method, std::string path, std::string contentType, std::string body) const;
  // Tries req; piece: it is a piece.
  Result<Answer> tried(Request& req, bool piece) const;
  bool worthAnotherTry(const Result<Answer>& r, bool piece) const;
  Outcome<Sent> sendPieces(const Upload& up, const std::string& id, const std::set<int64_t>& have,
                           const SentFn& sent, const std::shared_ptr<File>& file) const;

  std::unique_ptr<Transport> transport_;
  Clock& clock_;
  const Options options_;
};

}  // namespace route
