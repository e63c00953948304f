/*
 * Builds HTTP responses: JSON and plain-text bodies, content types by extension, HTTP date text
 * both ways, and serving a file. serveFile joins these: it checks the path is a regular file and
 * opens it, then sets Content-Type, Accept-Ranges and Last-Modified. If-Modified-Since can end it
 * with a 304, and the Range and If-Range headers, through parseRange, choose a 416, a 206 slice or
 * the whole file. No bytes are read here; the response carries a slice of the shared open File for
 * later sending.
 */
#include "common/reply.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>

#include "common/fsutil.h"
#include "common/platform/calendar.h"

namespace http {

void sendJson(Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  // Compact, on one line; invalid UTF-8 in strings is replaced instead of making dump throw.
  res.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void sendText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
}

void notFound(Response& res) { sendText(res, 404, "404 page not found"); }

void sendJsonError(Response& res, int status, std::string_view message) {
  sendJson(res, status, nlohmann::json{{"error", std::string(message)}});
}

std::string contentTypeFor(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".png", "image/png"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},               {".bmp", "image/bmp"},
      {".avif", "image/avif"},               {".heic", "image/heic"},
      {".heif", "image/heif"},               {".tif", "image/tiff"},
      {".tiff", "image/tiff"},               {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},                 {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},           {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},          {".avi", "video/x-msvideo"},
      {".3gp", "video/3gpp"},                {".wmv", "video/x-ms-wmv"},
      {".mts", "video/mp2t"},                {".m2ts", "video/mp2t"},
      {".zip", "application/zip"},           {".pdf", "application/pdf"},
  };
  std::string ext = toUtf8(path.extension());
  // Lowercased so ".JPG" matches; the unsigned char cast keeps tolower defined for bytes above
  // 127.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string httpDate(int64_t unixSeconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm = platform::utcCalendar(t);
  char buf[64];
  // tm_wday and tm_mon count from zero and index the tables directly; tm_year counts from 1900.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[8] = {}, mon[8] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  std::string t(text);
  // The weekday is read but never checked; the day of the month is checked only through ymd.ok()
  // below.
  if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &d, mon, &y, &h, &mi, &s) != 7)
    return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == months[i]) m = i + 1;
  if (m < 0) return std::nullopt;
  // Fields out of their range make no date (and would overflow below).
  if (y < 1 || y > 9999 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // Days since the epoch in seconds plus the time of day: 01:02:03 adds 3600 + 120 + 3 = 3723.
  return static_cast<int64_t>(sys_days(ymd).time_since_epoch() / seconds(1)) + h * 3600 + mi * 60 + s;
}

namespace {
struct Range {
  int64_t start, length;
};

// One "bytes=" range against a size; nullopt when absent or unusable (then the whole file).
// unsatisfiable is set for a well-formed range beyond the end.
std::optional<Range> parseRange(std::string_view h, int64_t size, bool& unsatisfiable) {
  // Cleared first, so every early return leaves it false unless a branch sets it.
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view set = h.substr(6);
  if (set.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: send it whole
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, int64_t& out) {
    // At most 18 digits keeps out * 10 + digit within int64_t, whose largest value has 19 digits.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = set.substr(0, dash), b = set.substr(dash + 1);
  int64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix form "-N", the last N bytes: with size 1000, "-200" gives {800, 200} and "-5000" is
    // clipped to {0, 1000}; "-0" is unsatisfiable, while "bytes=-" is just ignored.
    if (!num(b, last) || last == 0) {
      unsatisfiable = !b.empty();
      return std::nullopt;
    }
    int64_t n = std::min(last, size);
    // Only an empty file gets here: no last bytes exist to send.
    if (n == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    return Range{size - n, n};
  }
  if (!num(a, first)) return std::nullopt;
  if (b.empty()) {
    // "500-" runs to the end: with size 1000 that is {500, 500}; "900-2000" is clipped below to
    // {900, 100}, and "1000-" is unsatisfiable.
    last = size - 1;
  } else if (!num(b, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  last = std::min(last, size - 1);
  return Range{first, last - first + 1};
}
}  // namespace

void serveFile(Request& req, Response& res, const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Directories and missing paths get the same 404 as a file that cannot be opened.
  if (ec || !std::filesystem::is_regular_file(status)) {
    notFound(res);
    return;
  }
  auto opened = File::open(path, File::Mode::Read);
  if (!opened) {
    notFound(res);
    return;
  }
  // Shared, so the slice set at the end keeps the file open after this function returns.
  std::shared_ptr<File> file = std::move(*opened);
  auto size = file->size();
  if (!size) {
    notFound(res);
    return;
  }
  // An unknown modification time counts as zero, so any valid If-Modified-Since then gives a 304.
  int64_t mtime = fileMtimeUnix(path).value_or(0);
  res.setHeader("Content-Type", contentTypeFor(path));
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("Last-Modified", httpDate(mtime));

  std::string ims = req.header("If-Modified-Since");
  if (!ims.empty() && req.method != "POST" && req.method != "PUT") {
    if (auto t = parseHttpDate(ims); t && mtime <= *t) {
      res.status = 304;
      // No body follows a 304, so the content type goes; Last-Modified and Accept-Ranges stay.
      res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                       [](const Header& h) { return iequals(h.name, "Content-Type"); }),
                        res.headers.end());
      return;
    }
  }

  std::string rangeHeader = req.header("Range");
  // Only GET and HEAD honour Range; other methods get the whole file.
  bool useRange = !rangeHeader.empty() && (req.method == "GET" || req.method == "HEAD");
  std::string ifRange = req.header("If-Range");
  if (useRange && !ifRange.empty()) {
    auto t = parseHttpDate(ifRange);
    useRange = t && mtime <= *t;  // an entity tag or an older date: send it whole
  }
  int64_t offset = 0, length = *size;
  if (useRange) {
    bool unsatisfiable = false;
    auto r = parseRange(rangeHeader, *size, unsatisfiable);
    if (unsatisfiable) {
      res.status = 416;
      res.setHeader("Content-Range", "bytes */" + std::to_string(*size));
      return;
    }
    if (r) {
      offset = r->start;
      length = r->length;
      res.status = 206;
      // With offset 800, length 200 and size 1000: "bytes 800-999/1000".
      res.setHeader("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                         std::to_string(offset + length - 1) + "/" + std::to_string(*size));
    }
  }
  // Without a usable range this is the whole file at offset 0 and the status is left as it was.
  res.file = Response::FileSlice{file, offset, length};
}

}  // namespace http
