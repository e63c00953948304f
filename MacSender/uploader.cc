/*
 * Turns a typed address into the receiver's route base and wraps the route client for ping, check,
 * upload and log. It maps route failures to SendError values whose descriptions the window shows.
 * make runs normalize before anything is built, so a bad address never reaches the network. Log
 * lines go through a queue drained by one thread, which the constructor starts and the destructor
 * stops once the queue is empty.
 */
#include "MacSender/uploader.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "common/file.h"
#include "common/fsutil.h"

namespace mac {

namespace {

// Eight attempts, 0.6 s × the attempt between them; only a 403 (and an address that can't be
// sent) ends a request at once, pieces included; the first failed piece stops the others.
route::Options macRoute() {
  return route::Options{.from = "Mac",
                        .timeout = std::chrono::seconds(120),   // one whole request at most
                        .readTimeout = std::chrono::seconds(60),  // no byte for this long: give up
                        .logTimeout = std::chrono::seconds(10)};
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces: 0 for ASCII, and 1 to 3 for
    // the 110, 1110 and 11110 prefixes. 9 marks a byte that can't start a sequence, such as a
    // stray continuation byte.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Also rejects a sequence whose continuation bytes would run past the end.
    if (n == 9 || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string SendError::description() const {
  switch (kind) {
    case Kind::network:
      return "No answer from the new computer (" + detail + ").";
    case Kind::server:
      return "The new computer had a problem: " + detail;
    case Kind::read:
      return "Could not read " + detail + ".";
    case Kind::badAddress:
      return "That address doesn't look right. Type it exactly as the new computer shows it, for example "
             "10.0.0.213:8765/441350.";
    case Kind::expired:
      return "The new computer didn't accept that address. Check the six digits at the end.";
  }
  return {};
}

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Only ASCII digits count; every other character just separates runs. The last run must be the
// six-digit code, and the runs before it give the address and port.
std::optional<std::string> Uploader::normalize(std::string_view text) {
  std::vector<std::string> runs;
  std::string cur;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      runs.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) runs.push_back(std::move(cur));
  if (runs.empty()) return std::nullopt;
  std::string code = runs.back();
  if (code.size() != 6) return std::nullopt;
  std::vector<std::string> head(runs.begin(), runs.end() - 1);

  // Splits, once, the first of the first three runs that has at least four digits and starts with
  // 0 into "0" and the rest, so "0213" becomes "0" and "213".
  auto zeroRepair = [](std::vector<std::string>& rs) {
    for (size_t i = 0; i < rs.size() && i < 3; i++) {
      if (rs[i].size() >= 4 && rs[i][0] == '0') {
        std::string rest = rs[i].substr(1);
        rs[i] = "0";
        rs.insert(rs.begin() + static_cast<long>(i) + 1, rest);
        return;
      }
    }
  };

  std::string port = "8765";
  std::vector<std::string> addr;
  // Five runs before the code are four octets and a port, and the port is kept as typed, so
  // "0099999" stays.
  if (head.size() == 5) {
    port = head[4];
    addr.assign(head.begin(), head.begin() + 4);
  } else if (head.size() == 4 && head[3] == "8765") {
    addr.assign(head.begin(), head.begin() + 3);
    zeroRepair(addr);
  } else if (head.size() >= 2 && head.back() == "8765") {
    addr.assign(head.begin(), head.end() - 1);
  } else if (head.size() == 3) {
    addr = head;
    zeroRepair(addr);
  } else {
    addr = head;
  }
  if (addr.size() != 4) return std::nullopt;
  std::string ip;
  for (size_t i = 0; i < addr.size(); i++) {
    // An octet of more than three digits or above 255 rejects the address. Reprinting through stoi
    // drops leading zeros, so "010" becomes "10".
    if (addr[i].size() > 3) return std::nullopt;
    int v = std::stoi(addr[i]);
    if (v >= 256) return std::nullopt;
    if (i) ip += ".";
    ip += std::to_string(v);
  }
  return "http://" + ip + ":" + port + "/c/" + code + "/";
}

// route_ is built from *client_ and base_, which are declared before it and so are already set.
Uploader::Uploader(std::string base, std::shared_ptr<http::HttpClient> client, Clock& clock)
    : base_(std::move(base)),
      client_(std::move(client)),
      clock_(clock),
      route_(std::make_unique<route::PlainTransport>(*client_, base_), clock_, macRoute()) {
  logThread_ = std::jthread([this] {
    std::unique_lock lock(logMu_);
    for (;;) {
      logCv_.wait(lock, [&] { return logStop_ || !logQueue_.empty(); });
      // Returns only with an empty queue, so after a stop the lines already queued still go out.
      if (logQueue_.empty()) return;
      std::string line = std::move(logQueue_.front());
      logQueue_.pop_front();
      // Unlocked during the network call, so log() callers never wait on it.
      lock.unlock();
      route_.log(std::move(line));  // the log is a courtesy: its failures are nobody's business
      lock.lock();
    }
  });
}

// Only raises the stop flag. logThread_, declared last, is joined first among the members, so it
// drains the queue while route_ and client_ still exist.
Uploader::~Uploader() {
  {
    std::lock_guard lock(logMu_);
    logStop_ = true;
  }
  logCv_.notify_all();
}

SendResult<std::shared_ptr<Uploader>> Uploader::make(std::string_view address,
                                                     std::shared_ptr<http::HttpClient> client, Clock& clock) {
  auto base = normalize(address);
  if (!base) return std::unexpected(SendError::badAddress());
  return std::shared_ptr<Uploader>(new Uploader(*base, std::move(client), clock));
}

void Uploader::log(std::string line) {
  {
    std::lock_guard lock(logMu_);
    if (logStop_) return;
    logQueue_.push_back(std::move(line));
  }
  logCv_.notify_one();
}

namespace {

// A read failure names the file, and an invalid address becomes badAddress. Other missing answers
// keep the system's text, and a refusal with status 403 means the address expired.
SendError sendErrorOf(const route::Failure& f, const std::string& name) {
  using Kind = route::Failure::Kind;
  switch (f.kind) {
    case Kind::Read:
      return SendError::read(name);
    case Kind::NoId:
      return SendError::server("no id");
    case Kind::NoAnswer:
      if (f.error.kind == ErrorKind::Invalid) return SendError::badAddress();
      return SendError::network(f.error.text);
    case Kind::Refused:
      break;
  }
  if (f.answer.status == 403) return SendError::expired();
  // A body that isn't valid UTF-8 is left out, leaving only the status, as in "500 ".
  std::string text = validUtf8(f.answer.body) ? f.answer.body : std::string();
  return SendError::server(std::to_string(f.answer.status) + " " + text);
}

}  // namespace

SendResult<PingReply> Uploader::ping() const {
  auto r = route_.ping();
  // A status outside 200–299 counts as a failure. A body that can't be read as a ping reply gives
  // the default name and an empty root.
  if (!r || r->status < 200 || r->status > 299) return std::unexpected(sendErrorOf(route::failureOf(std::move(r)), ""));
  auto reply = route::readPing(r->body).value_or(route::PingReply{});
  return PingReply{reply.computer.value_or("your new computer"), reply.root.value_or("")};
}

SendResult<std::set<size_t>> Uploader::alreadyThere(const std::vector<CheckEntry>& entries) const {
  auto have = route_.check(entries);
  if (!have) return std::unexpected(sendErrorOf(have.error(), ""));
  return std::move(*have);
}

SendResult<void> Uploader::send(const std::filesystem::path& file, std::string_view as,
                                std::optional<TimePoint> modified, const SentFn& sent) const {
  std::string name = toUtf8(file.filename());
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::unexpected(SendError::read(name));
  auto sz = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(SendError::read(name));
  // The date is the given one, else the file's modification time in milliseconds, else the current
  // time.
  TimePoint when = clock_.now();
  if (modified) {
    when = *modified;
  } else if (auto m = fileMtimeMs(file)) {
    when = TimePoint(std::chrono::milliseconds(*m));
  }
  route::Upload up{file, static_cast<int64_t>(sz), unixMillis(when), std::string(as)};
  auto r = route_.send(up, sent);
  if (!r) return std::unexpected(sendErrorOf(r.error(), name));
  return {};
}

}  // namespace mac
