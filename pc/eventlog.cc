#include "pc/eventlog.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/app.h"
#include "pc/place.h"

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
  bool cut = v.size() > kLogValueLimit;
  if (cut) {
    size_t n = kLogValueLimit;
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
    v = v.substr(0, n);
  }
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
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    char v = fmt[++i];
    if (v == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      appendValue(out, args[next++].text);
    } else {
      out += "%!";
      out.push_back(v);
      out += "(MISSING)";
    }
  }
  return out;
}

std::filesystem::path EventLog::logFile() const {
  auto place = places_.get();
  std::filesystem::path folder = place->root;
  if (!placeProblem(*place).empty())
    if (auto s = settingsDir_()) folder = *s;
  return folder / kLogName;
}

void EventLog::write(const std::string& text) {
  LocalTime t = localTime(clock_.now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp + text + "\n";
  if (console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::lock_guard lock(mu_);
  auto file = logFile();
  (void)makeDirs(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (out) out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void EventLog::writeLater(std::string text) {
  {
    std::lock_guard lock(pendingMu_);
    ++pending_;
  }
  std::thread([this, text = std::move(text)] {
    write(text);
    std::lock_guard lock(pendingMu_);
    --pending_;
    pendingCv_.notify_all();
  }).detach();
}

void EventLog::drain() {
  std::unique_lock lock(pendingMu_);
  pendingCv_.wait(lock, [&] { return pending_ == 0; });
}

void jsonErr(App& app, http::Response& res, int code, std::string_view message) {
  app.log.logf("error %d: %s", code, message);
  // The person's folders are nobody else's business: paths in the answer are relative to the save place.
  http::sendJsonError(res, code, withoutPlace(app, std::string(message)));
}
