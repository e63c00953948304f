/*
 * Moves every extra copy of a file below the save place into the Duplicates folder, keeping one
 * copy in place. tidyHandler starts a run on POST. runTidy takes same-size groups from the index,
 * hashes each member and splits the group by hash. For each set with the same hash, pickKeeper
 * chooses the file that stays, and the others are renamed without replacing anything. This file
 * writes progress, counts and the message in app.state.tidy only under app.state.mu, so the
 * handler can always copy a consistent snapshot.
 */
#include "pc/library/tidy.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/app.h"
#include "pc/arrive/names.h"

namespace {

// A copy at root/a/b.jpg is moved to root/Duplicates/a/b.jpg, which keeps its relative folders.
constexpr const char* kDupFolder = "Duplicates";

// The caller holds app.state.mu while this snapshot is taken.
nlohmann::ordered_json tidyJson(const TidyState& t) {
  return {{"running", t.running}, {"done", t.done},   {"total", t.total},
          {"moved", t.moved},     {"bytes", t.bytes}, {"message", t.message}};
}

int64_t mtimeNs(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // A time that cannot be read gives the smallest value, so pickKeeper ranks such a file as the
  // oldest.
  if (ec) return std::numeric_limits<int64_t>::min();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

}  // namespace

// Takes the stem before the last dot and walks back through an optional ')', at least one digit, a
// '(' if there was a ')', and then a required space. "IMG_1 (2).jpg" and "IMG 12.jpg" match.
// "IMG_12.jpg", "(2).jpg" and "photo ().jpg" do not.
bool isCopyName(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  size_t end = stem.size();
  bool paren = end > 0 && stem[end - 1] == ')';
  if (paren) --end;
  size_t digits = 0;
  while (end > 0 && stem[end - 1] >= '0' && stem[end - 1] <= '9') --end, ++digits;
  if (!digits) return false;
  if (paren) {
    if (end == 0 || stem[end - 1] != '(') return false;
    --end;
  }
  return end > 0 && stem[end - 1] == ' ';
}

size_t pickKeeper(const std::vector<fs::path>& group) {
  struct Key {
    bool copy;
    int64_t t;
    size_t len;
  };
  // Keys are read once, so the sort does no disk access per comparison.
  std::vector<Key> keys;
  keys.reserve(group.size());
  for (const auto& p : group) keys.push_back({isCopyName(toUtf8(p.filename())), mtimeNs(p), toUtf8(p).size()});
  std::vector<size_t> order(group.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting indices with stable_sort keeps tied files in group order. An older "a (1).jpg" still
  // loses to "a.jpg", because the copy name is ranked before time.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key &x = keys[a], &y = keys[b];
    if (x.copy != y.copy) return !x.copy;
    if (x.t != y.t) return x.t < y.t;
    return x.len < y.len;
  });
  // An empty group gives 0.
  return order.empty() ? 0 : order.front();
}

void runTidy(App& app) {
  app.index.resetIndex();
  fs::path root = app.places.get()->root;
  auto groups = app.index.sameSizeGroups(app);
  int64_t total = 0;
  // The total counts every member of every same-size group, because each one gets hashed.
  for (const auto& g : groups) total += static_cast<int64_t>(g.size());
  {
    std::lock_guard lock(app.state.mu);
    app.state.tidy.total = total;
    char buf[128];
    std::snprintf(buf, sizeof buf, "Checking %lld photos that might be copies…", static_cast<long long>(total));
    app.state.tidy.message = buf;
  }
  int64_t moved = 0, bytes = 0;
  for (const auto& group : groups) {
    // Hash groups in the order their first member came, members in index order.
    std::vector<std::pair<std::string, std::vector<fs::path>>> byHash;
    for (const auto& p : group) {
      std::string h = app.index.fileHash(p);
      {
        std::lock_guard lock(app.state.mu);
        ++app.state.tidy.done;
      }
      // A file that cannot be hashed is still counted as done, so progress reaches the total, but
      // it is never moved.
      if (h.empty()) continue;
      // A linear search over a vector keeps the hash sets in the order their first member
      // appeared.
      auto it = std::find_if(byHash.begin(), byHash.end(), [&](const auto& e) { return e.first == h; });
      if (it == byHash.end())
        byHash.push_back({h, {p}});
      else
        it->second.push_back(p);
    }
    for (const auto& [hash, same] : byHash) {
      if (same.size() < 2) continue;
      size_t keep = pickKeeper(same);
      // The keeper's relative path is only used in the log line for each moved copy.
      std::string keeperRel = same[keep].lexically_relative(root).generic_string();
      for (size_t i = 0; i < same.size(); ++i) {
        if (i == keep) continue;
        fs::path rel = same[i].lexically_relative(root);
        // A path that is not below root (empty or starting with "..") is left where it is.
        if (rel.empty() || *rel.begin() == "..") continue;
        fs::path target = root / kDupFolder / rel;
        if (!makeDirs(target.parent_path())) continue;
        std::error_code ec;
        // The size is read before the move, because the source path is gone afterwards. An
        // unreadable size adds 0 bytes.
        auto size = fs::file_size(same[i], ec);
        int64_t n = ec ? 0 : static_cast<int64_t>(size);
        bool taken = false;
        bool done = false;
        // There are up to 1000 attempts. An existing target, including a dangling link seen
        // through symlink_status, is replaced by a free name from uniqueFree. The loop repeats
        // only while renameNoReplace reports the name was taken in the meantime.
        for (int tries = 0; tries < 1000 && !done; ++tries) {
          if (fs::exists(fs::symlink_status(target, ec))) target = uniqueFree(target);
          done = static_cast<bool>(renameNoReplace(same[i], target, &taken));
          if (!taken) break;
        }
        if (!done) continue;
        ++moved;
        bytes += n;
        app.log.logf("tidy: moved %s to %s (same as %s)", rel.generic_string(), kDupFolder, keeperRel);
      }
      // Totals are published after each hash set, so a poll sees them grow during the run.
      std::lock_guard lock(app.state.mu);
      app.state.tidy.moved = moved;
      app.state.tidy.bytes = bytes;
    }
  }
  // The index is reset again now that files have left their old paths.
  app.index.resetIndex();
  {
    std::lock_guard lock(app.state.mu);
    auto& t = app.state.tidy;
    t.running = false;
    if (moved > 0) {
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "Moved %lld extra copies (%.1f GB) into the %s folder. One copy of each photo stays where it "
                    "was. Look through %s, then delete it when you're happy.",
                    static_cast<long long>(moved), static_cast<double>(bytes) / 1e9, kDupFolder, kDupFolder);
      t.message = buf;
    } else {
      t.message = "No duplicates found. Every photo is here once.";
    }
  }
  app.log.logf("tidy finished: %d copies moved, %d bytes", moved, bytes);
}

// A POST starts a run unless one is already running or an upload was active in the last 10
// seconds. Every request answers with the current state, so a GET works as a poll.
void tidyHandler(App& app, http::Request& req, http::Response& res) {
  nlohmann::ordered_json answer;
  bool start = false;
  {
    std::lock_guard lock(app.state.mu);
    auto& t = app.state.tidy;
    if (req.method == "POST") {
      auto now = app.clock.now();
      // Uploads count as arriving only if some are listed and the last activity was set less than
      // 10 seconds ago.
      bool arriving = !app.state.uploads.empty() && isSet(app.state.lastActivity) &&
                      now - app.state.lastActivity < std::chrono::seconds(10);
      if (arriving) {
        t.message = "Wait until the photos have finished arriving, then click Tidy duplicates.";
      } else if (!t.running) {
        // Replacing the whole state clears the counters and message left by the previous run.
        t = TidyState{};
        t.running = true;
        t.message = "Looking for duplicates…";
        start = true;
      }
    }
    answer = tidyJson(t);
  }
  // The run goes to its end: a move is never left half-done.
  if (start) app.jobs.start("tidy", [&app](std::stop_token) { runTidy(app); });
  res.setHeader("Content-Type", "application/json");
  res.status = 200;
  res.body = answer.dump() + "\n";
}
