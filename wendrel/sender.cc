/*
 * Implements the sender's count walk, its request helpers over the route client, and the API
 * handlers that move stage_ between choose, counting, ready and failed. Handlers take mu_ only to
 * read or update the record, and they do network and file work outside it. apiCount hands the walk
 * and check to a background jthread through spawn, and runCount writes the results back under mu_.
 * waitIdle joins these threads, and the destructor calls it so that no task outlives the Sender.
 * recordLocked builds the record each reader returns and must be called with mu_ held.
 */
#include "wendrel/sender.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "common/fsutil.h"
#include "common/http.h"
#include "common/walk.h"
#include "wendrel/address.h"

namespace wendrel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Looks the code up in a fixed table of error statuses. Any code not in the table, such as every
// 2xx, comes out in the form "418 status code 418".
std::string statusLine(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"},            {410, "Gone"},               {411, "Length Required"},
      {413, "Request Entity Too Large"}, {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {507, "Insufficient Storage"}};
  for (auto [code, text] : reasons)
    if (code == status) return std::to_string(status) + " " + text;
  return std::to_string(status) + " status code " + std::to_string(status);
}

namespace {

// The "error" text of a JSON error answer, or "".
std::string errorText(const std::string& body) {
  // Parses without throwing (nullptr callback, false). A body that is not JSON becomes a discarded
  // value, which is not an object, so "" comes back.
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return "";
}

// Converts the last-write time through file_clock::to_sys to milliseconds since the system clock's
// epoch. On error, ec is set and 0 is returned, and the caller then drops the entry.
int64_t mtimeMs(const fs::directory_entry& e, std::error_code& ec) {
  auto t = e.last_write_time(ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Appends each counted file under dir to out, with the kept path label "/" rel. The callback
// returns true only for a directory that should be entered; every file returns false.
void walk(const fs::path& dir, const std::string& relPrefix, const std::string& label, bool mediaOnly,
          std::vector<item>& out) {
  walkTree(
      dir,
      [&](const WalkEntry& w) {
        std::string name(w.name);
        // relPrefix is empty when called from countFolders, so rel is parentRel followed by the
        // name. For example, x.mov in "Trip 2019" gives "Trip 2019/x.mov".
        std::string rel = (relPrefix.empty() ? std::string() : relPrefix + "/") + std::string(w.parentRel) + name;
        // Hidden folders and $Recycle.Bin in any letter case are not entered. A chosen folder that
        // is itself hidden is still walked, because only entries below it reach this callback.
        if (fs::is_directory(w.status)) return !name.starts_with(".") && lowerAscii(name) != "$recycle.bin";
        // Junk and dot names are dropped before the media test, so ".hidden.jpg" never counts.
        if (isJunkName(name) || name.starts_with(".")) return false;
        if (mediaOnly && !isMediaName(name)) return false;
        if (!fs::is_regular_file(w.status)) return false;  // links, devices and the like
        std::error_code zec, mec;
        auto size = w.entry.file_size(zec);
        int64_t mod = mtimeMs(w.entry, mec);
        // A file whose size or time cannot be read is left out instead of failing the whole count.
        if (zec || mec) return false;
        out.push_back(item{w.entry.path(), label + "/" + rel, static_cast<int64_t>(size), mod});
        return false;
      },
      WalkOrder::Utf8);
}

}  // namespace

// Compares the text after the last dot, lowercased, with the fixed list. A name without a dot
// gives false, and a trailing dot gives an empty extension that matches nothing.
bool isMediaName(std::string_view name) {
  static const char* exts[] = {"jpg", "jpeg", "png", "heic", "heif", "gif", "webp", "tif", "tiff", "bmp", "avif",
                               "jxl", "dng", "raw", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
                               "orf", "rw2", "raf", "srw", "pef", "x3f", "3fr", "erf", "kdc", "mos", "mrw",
                               "mov", "mp4", "m4v", "avi", "mkv", "mts", "m2ts", "3gp", "3g2", "wmv", "mpg",
                               "mpeg", "vob", "webm", "dv"};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = lowerAscii(name.substr(dot + 1));
  for (const char* e : exts)
    if (ext == e) return true;
  return false;
}

// Case-insensitive, so "Thumbs.db" and "THUMBS.DB" are both junk.
bool isJunkName(std::string_view name) {
  std::string n = lowerAscii(name);
  return n == "thumbs.db" || n == "desktop.ini" || n == ".ds_store";
}

std::string queryEscape(std::string_view s) { return http::formEncode(s); }

// Labels each folder by its last path element and walks the folders in the order given into one
// list. Folders sharing an element get numbered labels.
std::vector<item> countFolders(const std::vector<fs::path>& folders, bool mediaOnly) {
  std::vector<item> out;
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    std::string element = toUtf8(folder.filename());
    // A path with a trailing separator has an empty filename, so its parent's name is used
    // instead; a root path falls back to its root name.
    if (element.empty()) element = toUtf8(folder.parent_path().filename());  // "C:\Photos\"
    if (element.empty()) element = toUtf8(folder.root_name());
    // n counts the earlier folders with the same element. For example, the third "Photos" finds n
    // = 2 and is labelled "Photos (3)".
    int n = static_cast<int>(std::count(seen.begin(), seen.end(), element));
    seen.push_back(element);
    std::string label = n == 0 ? element : element + " (" + std::to_string(n + 1) + ")";
    walk(folder, "", label, mediaOnly, out);
  }
  return out;
}

Sender::Sender(http::HttpClient& client, Clock& clock, SenderPlatform& platform, Options options)
    : client_(client), clock_(clock), platform_(platform), options_(std::move(options)) {
  // The poll time starts at construction, so shouldEnd measures its 45 s from start-up until the
  // page first polls.
  lastPoll_ = clock_.now();
}

Sender::~Sender() { waitIdle(); }

// Each task starts at once on its own jthread. tasksMu_ guards only the list and is never held
// together with mu_.
void Sender::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

// Swaps the list out under tasksMu_ and joins outside the lock, so a running task can still spawn
// more. The loop repeats until a swap finds the list empty.
void Sender::waitIdle() {
  for (;;) {
    std::vector<std::jthread> running;
    {
      std::lock_guard lock(tasksMu_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    running.clear();  // joins
  }
}

// Reads the download record first and the address file only when the record is empty, both without
// mu_, and trims the file's text. autoFilled_ is set only for an address that came from the
// download record. Both options are reset to on.
void Sender::startUp() {
  std::string found = platform_.addressFromDownload();
  std::string fromFile;
  if (found.empty()) {
    if (auto f = platform_.addressFile())
      if (auto text = readFileText(*f)) fromFile = trimSpace(*text);
  }
  std::lock_guard lock(mu_);
  mediaOnly_ = freeAfter_ = true;
  if (!found.empty()) {
    address_ = found;
    autoFilled_ = true;
  } else {
    address_ = fromFile;
  }
}

// The caller must hold mu_. Empty folder and problem lists are written as null rather than [].
// bytesSent comes from the atomic sent_, not from a field guarded by the lock.
nlohmann::ordered_json Sender::recordLocked() {
  nlohmann::ordered_json j;
  j["stage"] = stage_;
  j["message"] = message_;
  j["computer"] = computer_;
  j["root"] = root_;
  j["folders"] = folders_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(folders_);
  j["total"] = total_;
  j["already"] = already_;
  j["todo"] = todo_;
  j["bytesTotal"] = bytesTotal_;
  j["bytesSent"] = sent_.load();
  j["done"] = done_;
  j["problems"] = problems_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(problems_);
  j["mediaOnly"] = mediaOnly_;
  j["freeAfter"] = freeAfter_;
  j["freed"] = freed_;
  j["freedBytes"] = freedBytes_;
  j["address"] = address_;
  j["autoFilled"] = autoFilled_;
  j["version"] = kVersion;
  j["kept"] = kept_;
  return j;
}

nlohmann::ordered_json Sender::apiState() {
  std::lock_guard lock(mu_);
  // Each poll from the page refreshes lastPoll_, which keeps shouldEnd false. snapshot
  // deliberately leaves it alone.
  lastPoll_ = clock_.now();
  return recordLocked();
}

nlohmann::ordered_json Sender::snapshot() {
  std::lock_guard lock(mu_);
  return recordLocked();
}

// Sets the route base without a ping. The tests use this in place of apiConnect.
void Sender::setRouteBase(const std::string& base) {
  std::lock_guard lock(mu_);
  routeBase_ = base;
}

void Sender::apiConnect(const std::string& typed) {
  // normalize turns the typed text into a route base, or "" when the address is incomplete. In
  // that case only message_ changes and the stage stays as it was.
  std::string base = normalize(typed);
  if (base.empty()) {
    std::lock_guard lock(mu_);
    message_ = kBadAddress;
    return;
  }
  // The ping runs without mu_, so a slow network does not block state polls. A 403 answer, or a
  // body that readPing rejects, counts as unreachable.
  auto res = route(base).ping();
  std::optional<route::PingReply> reply;
  if (res && res->status != 403) reply = route::readPing(res->body);
  if (!reply) {
    std::lock_guard lock(mu_);
    message_ = kCantReach;
    return;
  }
  {
    std::lock_guard lock(mu_);
    routeBase_ = base;
    computer_ = reply->computer.value_or("");
    root_ = reply->root.value_or("");
    stage_ = "choose";
    message_.clear();
    // address_ keeps the text as typed, not the normalized base. The same text is saved to the
    // address file for the next start.
    address_ = typed;
  }
  // Written after the lock is released. Folder and write failures are ignored, and the file gets
  // owner read and write permissions only.
  if (auto f = platform_.addressFile()) {
    (void)makeDirs(f->parent_path());
    (void)writeFileAtomic(*f, typed, fs::perms::owner_read | fs::perms::owner_write);
  }
}

void Sender::apiAdd(const std::string& name) {
  fs::path candidate;
  // A name is looked up under home. The four listed names first ask the platform for their real
  // place, which may lie outside home.
  if (!name.empty()) {
    candidate = platform_.home() / fromUtf8(name);
    if (name == "Pictures" || name == "Videos" || name == "Desktop" || name == "Documents") {
      std::string real = platform_.knownFolder(name);
      if (!real.empty()) candidate = fromUtf8(real);
    }
  } else {
    auto chosen = platform_.chooseFolder();
    // A cancelled dialog ("") or a failed one leaves everything unchanged, with no message.
    if (!chosen || chosen->empty()) return;
    candidate = fromUtf8(*chosen);
  }
  std::error_code ec;
  // The error_code overload makes an unreadable path report "Can't find" instead of throwing.
  if (!fs::is_directory(candidate, ec)) {
    std::lock_guard lock(mu_);
    message_ = "Can't find " + toUtf8(candidate);
    return;
  }
  std::string path = toUtf8(candidate);
  std::lock_guard lock(mu_);
  // Paths are compared as exact UTF-8 strings, so adding Pictures twice keeps one entry.
  if (std::find(folders_.begin(), folders_.end(), path) != folders_.end()) return;
  folders_.push_back(path);
  message_.clear();
}

void Sender::apiClear() {
  std::lock_guard lock(mu_);
  folders_.clear();
}

void Sender::apiOptions(std::optional<std::string> media, std::optional<std::string> free) {
  std::lock_guard lock(mu_);
  // Only "1" turns an option on; any other non-empty text, such as "yes", turns it off. An absent
  // or empty value leaves the option unchanged.
  if (media && !media->empty()) mediaOnly_ = *media == "1";
  if (free && !free->empty()) freeAfter_ = *free == "1";
}

// Clears the folders and run results but keeps the route base, address and options, so a new run
// starts again from choose.
void Sender::apiAgain() {
  std::lock_guard lock(mu_);
  folders_.clear();
  problems_.clear();
  freed_ = freedBytes_ = kept_ = 0;
  stage_ = "choose";
  message_.clear();
}

bool Sender::shouldEnd() {
  std::lock_guard lock(mu_);
  if (options_.noWindow) return false;
  // A gap of exactly 45 s still counts as alive; it must be longer than that. While counting,
  // sending or freeing the program never ends, and with noWindow it never ends at all.
  if (clock_.now() - lastPoll_ <= std::chrono::seconds(45)) return false;
  return stage_ != "counting" && stage_ != "sending" && stage_ != "freeing";
}

void Sender::watch(std::stop_token stop, const std::function<void()>& quit) {
  while (!stop.stop_requested()) {
    // Sleeps through Clock so that tests can step the time. The stop check after the sleep keeps
    // quit from being called once a stop has been requested.
    clock_.sleepFor(std::chrono::seconds(5));
    if (stop.stop_requested()) return;
    if (shouldEnd()) quit();
  }
}

route::Client Sender::route(const std::string& base) {
  // Each call builds a new client over the shared client_ and clock_ with a fresh transport for
  // this base.
  return route::Client(std::make_unique<route::PlainTransport>(client_, base), clock_,
                       route::Options{.from = kFrom,
                                      .plusForSpace = true,
                                      .refuseGrown = true,
                                      .stopAtFirstError = false,
                                      .finalStatuses = {400, 403, 507},
                                      .retryRefusedPieces = true,
                                      .retryLog = true});
}

std::string failureText(const route::Failure& f) {
  using Kind = route::Failure::Kind;
  // Read and NoAnswer failures show their own error text. A refused piece shows its status line
  // and a refused 403 request the changed-address text. Any other refusal shows the body's "error"
  // text or the status line; for example, 507 with {"error":"The disk is full"} gives "the new
  // computer said: The disk is full".
  switch (f.kind) {
    case Kind::Read:
    case Kind::NoAnswer:
      return f.error.text;
    case Kind::NoId:
      return "the new computer didn't start the file";
    case Kind::Refused:
      break;
  }
  if (f.piece) return "piece refused: " + statusLine(f.answer.status);
  if (f.answer.status == 403) return kChangedAddress;
  std::string why = errorText(f.answer.body);
  return "the new computer said: " + (why.empty() ? statusLine(f.answer.status) : why);
}

Result<std::string> Sender::post(const std::string& routeBase, const std::string& subPath,
                                 const std::string& contentType, std::string body) {
  route::Request req;
  req.path = subPath;
  req.contentType = contentType;
  req.body = std::move(body);
  auto res = route(routeBase).request(std::move(req));
  // Any 2xx returns the body. Otherwise the kind is the transport's own when no response arrived,
  // Refused for 403, and Other for every other status.
  if (res && res->status >= 200 && res->status <= 299) return std::move(res->body);
  ErrorKind kind = !res ? res.error().kind : res->status == 403 ? ErrorKind::Refused : ErrorKind::Other;
  return fail(failureText(route::failureOf(std::move(res))), kind);
}

void Sender::postLog(const std::string& base, std::string line) {
  // The line is sent on a background task and its result ignored, so logging never delays or fails
  // the caller; waitIdle waits for it.
  spawn([this, base, line = std::move(line)]() mutable { route(base).log(std::move(line)); });
}

Result<std::set<size_t>> Sender::check(const std::string& routeBase, const std::vector<item>& items,
                                       const std::vector<std::string>* hashes) {
  // Builds one entry per item, in item order, and adds a hash only where hashes has a non-empty
  // string at that index. hashes, when given, must be at least as long as items. The returned
  // indexes refer to positions in items, whatever batching the route client does.
  std::vector<route::CheckEntry> entries;
  entries.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    route::CheckEntry e{items[i].Rel, items[i].Size, std::nullopt};
    if (hashes && !(*hashes)[i].empty()) e.hash = (*hashes)[i];
    entries.push_back(std::move(e));
  }
  auto present = route(routeBase).check(entries);
  if (!present) return fail(failureText(present.error()));
  return std::move(*present);
}

void Sender::apiCount() {
  std::string base;
  std::vector<fs::path> folders;
  bool mediaOnly;
  {
    std::lock_guard lock(mu_);
    // Does nothing when no folder is chosen or a count or send is already running. stage_ is set
    // to counting before the lock is released, so a second call during the walk returns here.
    if (folders_.empty() || stage_ == "counting" || stage_ == "sending") return;
    stage_ = "counting";
    message_.clear();
    for (const auto& f : folders_) folders.push_back(fromUtf8(f));
    mediaOnly = mediaOnly_;
    base = routeBase_;
  }
  spawn([this, base, folders, mediaOnly] { runCount(base, folders, mediaOnly); });
}

void Sender::runCount(std::string base, std::vector<fs::path> folders, bool mediaOnly) {
  // Walks and checks without mu_, then stores the results under it.
  std::vector<item> found = countFolders(folders, mediaOnly);
  auto present = check(base, found);
  std::lock_guard lock(mu_);
  // A failed check moves to failed with its text and leaves the earlier count lists as they were.
  if (!present) {
    stage_ = "failed";
    message_ = present.error().text;
    return;
  }
  countList_ = std::move(found);
  toSend_.clear();
  int64_t bytes = 0;
  for (size_t i = 0; i < countList_.size(); ++i) {
    if (present->contains(i)) {
      confirmed_.insert(countList_[i].Rel);
    } else {
      toSend_.push_back(countList_[i]);
      bytes += countList_[i].Size;
    }
  }
  total_ = static_cast<int64_t>(countList_.size());
  already_ = static_cast<int64_t>(present->size());
  todo_ = static_cast<int64_t>(toSend_.size());
  bytesTotal_ = bytes;
  stage_ = "ready";
}

}  // namespace wendrel
