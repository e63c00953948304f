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
      out += args[next++].text;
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
  http::sendJsonError(res, code, message);
}
