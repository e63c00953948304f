/*
 * Implements the receiver client: each request is built with the options' timeouts, handed to a
 * Transport, and repeated by tried() as worthAnotherTry() decides. send() either posts a small
 * file whole to "one", or runs start, then sendPieces() over worker lanes, then finish. check()
 * posts entries in batches and gathers the indexes the receiver reports. Every failing step
 * becomes a Failure value that records whether a piece was the failing request. Client methods are
 * const; the only shared mutable state lives inside sendPieces, where an atomic counter hands out
 * pieces and a mutex guards the first failure.
 */
#include "common/route_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "common/http.h"

namespace route {

using json = nlohmann::json;

namespace {

// Parses without exceptions: bad JSON or any non-object becomes an empty object, so later
// contains() checks simply find nothing.
json objectOf(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// Needs an answer rather than a transport error, with a status from 200 to 299; a 300 already
// fails.
bool success(const Result<Answer>& r) { return r && r->status >= 200 && r->status <= 299; }

// An empty text marks a file that came short or had grown; a failed open passes its own text
// instead.
Failure readFailure(std::string text = {}) {
  Failure f;
  f.kind = Failure::Kind::Read;
  f.error = Error{std::move(text)};
  return f;
}

// Reads exactly buf.size() bytes at off; false when the file ends early or a read fails.
bool readAt(File& file, std::string& buf, int64_t off) {
  // pread may return fewer bytes than asked, so reading continues from off + got until the buffer
  // is full; a return of 0 means the file ended first.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.pread(buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace

// Takes the outcome by value so the error or answer can be moved into the Failure. A transport
// error becomes NoAnswer and any answer becomes Refused; callers pass only outcomes that were not
// a success.
Failure failureOf(Result<Answer> last, bool piece) {
  Failure f;
  f.piece = piece;
  if (!last) {
    f.kind = Failure::Kind::NoAnswer;
    f.error = std::move(last.error());
  } else {
    f.kind = Failure::Kind::Refused;
    f.answer = std::move(*last);
  }
  return f;
}

Result<Answer> PlainTransport::exchange(Request& req) {
  http::ClientRequest c;
  c.method = req.method;
  c.url = base_ + req.path;
  // Checked before anything is sent: any byte up to the space, DEL, or any byte above it makes the
  // request Invalid, which worthAnotherTry refuses to repeat.
  for (unsigned char ch : c.url)
    if (ch <= ' ' || ch >= 0x7f) return fail("not an address that can be sent: " + c.url, ErrorKind::Invalid);
  if (!req.contentType.empty()) c.headers.push_back({"Content-Type", req.contentType});
  // The body moves into the HTTP request and back two lines below, even when the send fails, so
  // the caller's req keeps its bytes for another attempt without a copy.
  c.body = std::move(req.body);
  c.timeout = req.timeout;
  c.readTimeout = req.readTimeout;
  auto res = http_.send(c);
  req.body = std::move(c.body);
  if (!res) return std::unexpected(res.error());
  // A plain transport always reaches the receiver itself, so byTheWay is false.
  return Answer{res->status, std::move(res->body), false};
}

// Parses without exceptions like objectOf; a field is taken only when it holds a string, so a
// numeric root stays empty.
std::optional<PingReply> readPing(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PingReply p;
  if (j.contains("computer") && j["computer"].is_string()) p.computer = j["computer"].get<std::string>();
  if (j.contains("root") && j["root"].is_string()) p.root = j["root"].get<std::string>();
  return p;
}

std::string Client::escape(std::string_view s) const {
  // Form encoding writes a space as "+"; percent-encoding writes it as %20.
  return options_.plusForSpace ? http::formEncode(s) : http::percentEncode(s);
}

// Every request starts with the options' timeouts; log() overrides them afterwards.
Request Client::make(std::string method, std::string path, std::string contentType, std::string body) const {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.contentType = std::move(contentType);
  req.body = std::move(body);
  req.timeout = options_.timeout;
  req.readTimeout = options_.readTimeout;
  return req;
}

// Decides in this order. A transport error is retried unless it is Cancelled or Invalid, and a 2xx
// is final. A relay's own answer is retried only for 502 and 503. With answersFinal, every
// receiver answer is final. Pieces are retried whatever the answer when retryRefusedPieces is set.
// Otherwise a status is retried unless finalStatuses lists it: with {403}, a 400 is retried and a
// 403 is not.
bool Client::worthAnotherTry(const Result<Answer>& r, bool piece) const {
  if (!r) return r.error().kind != ErrorKind::Cancelled && r.error().kind != ErrorKind::Invalid;
  if (success(r)) return false;
  if (r->byTheWay) return r->status == 502 || r->status == 503;
  if (options_.answersFinal) return false;
  if (piece && options_.retryRefusedPieces) return true;
  return std::find(options_.finalStatuses.begin(), options_.finalStatuses.end(), r->status) ==
         options_.finalStatuses.end();
}

Result<Answer> Client::tried(Request& req, bool piece) const {
  // With attempts of 0 or less the loop never runs and this error is what comes back.
  Result<Answer> last = fail("not tried");
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    last = transport_->exchange(req);
    if (!worthAnotherTry(last, piece)) return last;
    // Waits grow linearly: with a 600 ms pause, failed attempts 0, 1 and 2 sleep 600, 1200 and
    // 1800 ms. A sleep after the final attempt happens only with pauseAfterLast.
    if (attempt + 1 < options_.attempts || options_.pauseAfterLast) clock_.sleepFor(options_.pause * (attempt + 1));
  }
  return last;
}

// Whether a request counts as a piece is decided by its path prefix, so a caller's "chunk" path
// gets the piece rules.
Result<Answer> Client::request(Request req) const { return tried(req, req.path.starts_with("chunk")); }

Result<Answer> Client::ping() const {
  // Goes straight to the transport, bypassing tried(), so there is no retry and no pause.
  Request req = make("GET", "ping", "", "");
  return transport_->exchange(req);
}

void Client::log(std::string line) const {
  Request req = make("POST", "log", "", std::move(line));
  req.timeout = options_.logTimeout;
  // A read timeout of 0 means no limit between reads, so only logTimeout bounds the exchange.
  req.readTimeout = std::chrono::milliseconds(0);
  if (options_.retryLog) {
    (void)tried(req, false);
  } else {
    (void)transport_->exchange(req);
  }
}

Outcome<std::set<size_t>> Client::check(const std::vector<CheckEntry>& entries) const {
  std::set<size_t> present;
  // The batch start steps by kCheckBatch: 2500 entries give [0,1000), [1000,2000) and [2000,2500).
  // No entries means no request and an empty set.
  for (size_t start = 0; start < entries.size(); start += kCheckBatch) {
    size_t end = std::min(entries.size(), start + kCheckBatch);
    json files = json::array();
    for (size_t i = start; i < end; ++i) {
      json f = {{"p", entries[i].path}, {"s", entries[i].size}};
      // The "h" key appears only for entries that carry a hash.
      if (entries[i].hash) f["h"] = *entries[i].hash;
      files.push_back(std::move(f));
    }
    Request req = make("POST", "check", "application/json", json{{"files", std::move(files)}, {"from", options_.from}}.dump());
    auto r = tried(req, false);
    // The first batch that fails ends the whole check, and the indexes gathered from earlier
    // batches are dropped.
    if (!success(r)) return std::unexpected(failureOf(std::move(r), false));
    json j = objectOf(r->body);
    // An answer without a "have" array counts as none of this batch held, and the next batch is
    // still asked.
    if (!j.contains("have") || !j["have"].is_array()) continue;
    for (const auto& h : j["have"]) {
      // Non-integer items are skipped. An index counts from this batch's start, so 1 in the second
      // batch of 1000 names entry 1001.
      if (!h.is_number_integer()) continue;
      auto k = h.get<int64_t>();
      // An index outside the batch would name a file the receiver was never asked about.
      if (k >= 0 && static_cast<size_t>(k) < end - start) present.insert(start + static_cast<size_t>(k));
    }
  }
  return present;
}

Outcome<Sent> Client::send(const Upload& up, const SentFn& sent) const {
  auto opened = File::open(up.file, File::Mode::Read);
  // A failed open keeps the system's error text, unlike short reads, whose text is empty.
  if (!opened) return std::unexpected(readFailure(opened.error().text));
  // Held in a shared_ptr and passed to sendPieces, whose lanes each pread at their own offsets.
  std::shared_ptr<File> file(std::move(*opened));

  // A negative oneLimit turns this path off. An empty file with a non-negative limit comes here
  // and goes with an empty body.
  if (options_.oneLimit >= 0 && up.size <= options_.oneLimit) {
    std::string body(static_cast<size_t>(up.size), '\0');
    if (!readAt(*file, body, 0)) return std::unexpected(readFailure());
    // Reads one byte past the counted size: a result of 0 means the file still ends there. A byte,
    // or a failed read, is a Read failure.
    if (options_.refuseGrown) {
      char extra;
      auto more = file->pread(&extra, 1, up.size);
      if (!more || *more != 0) return std::unexpected(readFailure());
    }
    std::string path = "one?p=" + escape(up.keptPath) + "&s=" + std::to_string(up.size) +
                       "&m=" + std::to_string(up.modified) + "&f=" + escape(options_.from);
    // The request holds the bytes once, for every attempt.
    Request req = make("POST", std::move(path), "", std::move(body));
    auto r = tried(req, false);
    if (!success(r)) return std::unexpected(failureOf(std::move(r), false));
    // The whole size is reported only after the receiver accepted it.
    sent(up.size);
    return Sent{false, std::move(r->body)};
  }

  json startBody = {{"modified", up.modified},
                    {"name", toUtf8(up.file.filename())},
                    {"size", up.size}};
  // Only a program with a from value adds "from" and "path"; an empty from sends just modified,
  // name and size.
  if (!options_.from.empty()) {
    startBody["from"] = options_.from;
    startBody["path"] = up.keptPath;
  }
  Request start = make("POST", "start", "application/json", startBody.dump());
  auto started = tried(start, false);
  if (!success(started)) return std::unexpected(failureOf(std::move(started), false));
  json answer = objectOf(started->body);
  // skip must be JSON true. The whole size is reported as sent even though no bytes went.
  if (answer.contains("skip") && answer["skip"].is_boolean() && answer["skip"].get<bool>()) {
    sent(up.size);
    return Sent{true, std::move(started->body)};
  }
  // An id that is missing, not a string or empty gives NoId, and the start answer is kept for the
  // caller's text.
  if (!answer.contains("id") || !answer["id"].is_string() || answer["id"].get<std::string>().empty()) {
    Failure f;
    f.kind = Failure::Kind::NoId;
    f.answer = std::move(*started);
    return std::unexpected(f);
  }
  std::string id = answer["id"].get<std::string>();
  std::set<int64_t> have;
  // "have" lists byte offsets of pieces already held. Non-integers are dropped, and an offset that
  // is not a piece start matches no piece.
  if (answer.contains("have") && answer["have"].is_array())
    for (const auto& h : answer["have"])
      if (h.is_number_integer()) have.insert(h.get<int64_t>());

  auto pieces = sendPieces(up, id, have, sent, file);
  // After a piece failure, finish is not requested.
  if (!pieces) return pieces;
  Request finish = make("POST", "finish?id=" + escape(id), "", "");
  auto finished = tried(finish, false);
  if (!success(finished)) return std::unexpected(failureOf(std::move(finished), false));
  return Sent{false, std::move(finished->body)};
}

Outcome<Sent> Client::sendPieces(const Upload& up, const std::string& id, const std::set<int64_t>& have,
                                 const SentFn& sent, const std::shared_ptr<File>& file) const {
  // Rounds up: with a 4-byte piece, a 10-byte file has (10 + 3) / 4 = 3 pieces at offsets 0, 4 and
  // 8, the last one 2 bytes long. An empty file has none, so only start and finish go.
  const int64_t count = (up.size + protocol::kPiece - 1) / protocol::kPiece;
  // Lanes claim piece numbers with next++, so each piece is taken once however many lanes run;
  // pieces a failed lane never took go to the others.
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex errMu;
  std::optional<Failure> first;  // guarded by errMu
  // Only the first failure is kept. stop only keeps lanes from claiming more pieces; requests
  // already under way still finish.
  auto failWith = [&](Failure f) {
    std::lock_guard lock(errMu);
    if (!first) first = std::move(f);
    if (options_.stopAtFirstError) stop = true;
  };
  auto lane = [&] {
    std::string buf;  // this lane's one piece, lent to each request and back
    // Sized once for a full piece, or for the whole file when it is smaller, so lending it to each
    // request and taking it back needs no new allocation.
    buf.reserve(static_cast<size_t>(std::min(protocol::kPiece, up.size)));
    // stop is checked before each claim, so after a failure a lane finishes its current piece and
    // then ends.
    while (!stop) {
      int64_t k = next++;
      if (k >= count) return;
      int64_t off = k * protocol::kPiece;
      int64_t len = std::min(protocol::kPiece, up.size - off);
      // A piece the receiver holds is counted as sent without being read.
      if (have.contains(off)) {
        sent(len);
        continue;
      }
      buf.resize(static_cast<size_t>(len));
      // Returning ends only this lane; a file that comes short is recorded as a Read failure.
      if (!readAt(*file, buf, off)) return failWith(readFailure());
      Request req = make("PUT", "chunk?id=" + escape(id) + "&off=" + std::to_string(off), "", std::move(buf));
      auto r = tried(req, true);
      // The transport hands the body back, so buf is reused for the next piece.
      buf = std::move(req.body);
      if (!success(r)) return failWith(failureOf(std::move(r), true));
      sent(len);
    }
  };
  // A single lane runs on the calling thread.
  if (options_.lanes <= 1) {
    lane();
  } else {
    // The jthreads join when this vector leaves scope at the end of the block. Every lane has
    // therefore ended before first is read below, which the lambdas' by-reference captures rely
    // on.
    std::vector<std::jthread> lanes;
    for (int i = 0; i < options_.lanes; ++i) lanes.emplace_back(lane);
  }
  // No lock is needed here because all lanes have ended.
  if (first) return std::unexpected(*first);
  return Sent{};
}

}  // namespace route
