/*
 * Formats event lines and writes them through one background thread. enqueue stamps each line with
 * the local time and gives it a sequence number; run takes the whole queue at once and writes it
 * outside the lock; done_ counts the lines written, so write and drain can wait for a given
 * number. Values are escaped and cut before they reach the queue.
 */
#include "pc/eventlog.h"

#include <cstdio>
#include <sstream>

#include "common/file.h"
#include "common/fsutil.h"
#include "common/utf8.h"

LogArg::LogArg(double v) {
  std::ostringstream ss;
  ss << v;
  text = ss.str();
}

LogArg::LogArg(const std::filesystem::path& p) : text(toUtf8(p)) {}

namespace {
// One value in a line: every control character written as an escape, so that no value can end
// the line or start a false one, and cut at kLogValueLimit bytes (between UTF-8 characters),
// so that text from outside cannot flood the log.
void appendValue(std::string& out, std::string_view v) {
  // cut is decided on the original size; cutUtf8 may stop earlier at a character boundary, e.g.
  // 400 bytes of two-byte characters cut at 300 keeps 150 characters and appends "...".
  bool cut = v.size() > kLogValueLimit;
  v = cutUtf8(v, kLogValueLimit);
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  if (cut) out += "...";
}
}  // namespace

std::string formatEvent(std::string_view fmt, const std::vector<LogArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone '%' at the end of fmt is copied as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    // Every verb letter takes the next argument in order, so the letters are not told apart; only
    // "%%" is special.
    char v = fmt[++i];
    if (v == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      appendValue(out, args[next++].text);
    } else {
      // An argument that is not there shows as, e.g., "%!s(MISSING)".
      out += "%!";
      out.push_back(v);
      out += "(MISSING)";
    }
  }
  return out;
}

std::filesystem::path EventLog::logFile() const { return logFile_(); }

EventLog::EventLog(Clock& clock, LogFile logFile)
    : clock_(clock), logFile_(std::move(logFile)), writer_([this] { run(); }) {}

// stop_ is set under the lock so the writer sees it; run writes whatever is still queued before it
// returns, and join waits for that.
EventLog::~EventLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

uint64_t EventLog::enqueue(std::string text) {
  LocalTime t = localTime(clock_.now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp + std::move(text) + "\n";
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(line));
    // Numbers start at 1 and lines are written in queue order, so done_ >= seq means this line and
    // every earlier one are written.
    seq = ++raised_;
  }
  wake_.notify_one();
  return seq;
}

void EventLog::waitFor(uint64_t seq) {
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return done_ >= seq; });
}

void EventLog::write(const std::string& text) { waitFor(enqueue(text)); }

void EventLog::writeLater(std::string text) { (void)enqueue(std::move(text)); }

void EventLog::drain() {
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = raised_;
  }
  waitFor(seq);
}

void EventLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<std::string> batch;
    // Taking the whole queue lets enqueue go on while the file is written without the lock held.
    batch.swap(queue_);
    lock.unlock();
    for (const auto& line : batch) writeLine(line);
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
}

void EventLog::writeLine(const std::string& line) {
  if (console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The destination is asked for again and the file is opened for every line, so a change of save
  // place takes effect at the next line; failures to make the folder or write are ignored.
  auto file = logFile();
  (void)makeDirs(file.parent_path());
  if (auto out = File::open(file, File::Mode::Append)) (void)(*out)->append(line);
}

namespace {
// Outside text in an event line: short, one line.
std::string eventText(std::string_view s) {
  std::string out;
  // Keeps the first 200 bytes and replaces each control byte with '?'; logf escapes and cuts the
  // result once more.
  for (char c : s.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out;
}
}  // namespace

void logRouteError(EventLog& log, const http::Request& req, int status, const std::string& what) {
  log.logf("error %d: %s %s failed: %s", status, eventText(req.method), eventText(req.path), eventText(what));
}
