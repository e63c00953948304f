// Freeing up space: only files that two answers of the receiver confirm, the second one asked
// just before, and checked by content as well as by name and size.
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "common/fsutil.h"
#include "wendrel/sender.h"

namespace wendrel {

namespace fs = std::filesystem;

void Sender::freeUp(const std::string& routeBase) {
  std::vector<item> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : countList_)
      if (confirmed_.contains(it.Rel)) candidates.push_back(it);
  }
  if (candidates.empty()) return;

  // Each candidate is asked about twice in the same batch: by name and size, and with its
  // content's hash. Present by name but not by hash: the new computer holds a different file
  // under that name, and this one stays. A file whose hash cannot be read also stays.
  std::vector<std::string> hashes(candidates.size());
  {
    std::atomic<size_t> next{0};
    auto hasher = [&] {
      for (size_t i; (i = next++) < candidates.size();) {
        auto h = platform_.fileSha256(candidates[i].Path);
        if (h) hashes[i] = *h;
      }
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFilesAtOnce; ++i) threads.emplace_back(hasher);
  }
  std::vector<item> asked;
  std::vector<std::string> askedHashes;
  std::vector<size_t> owner;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (hashes[i].empty()) continue;
    for (int twice = 0; twice < 2; ++twice) {
      asked.push_back(candidates[i]);
      askedHashes.push_back(twice ? hashes[i] : std::string());
      owner.push_back(i);
    }
  }
  if (asked.empty()) return;
  auto present = check(routeBase, asked, &askedHashes);
  if (!present) return;

  std::vector<char> byName(candidates.size()), byContent(candidates.size());
  for (size_t k : *present) (askedHashes[k].empty() ? byName : byContent)[owner[k]] = 1;
  std::vector<size_t> chosen;
  int64_t differ = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (byContent[i]) chosen.push_back(i);
    else if (byName[i]) ++differ;
  }
  std::vector<fs::path> paths;
  for (size_t i : chosen) paths.push_back(candidates[i].Path);
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return toUtf8(a) < toUtf8(b); });
  if (!paths.empty()) recycle(paths);

  int64_t freed = 0, freedBytes = 0;
  for (size_t i : chosen) {
    std::error_code ec;
    auto st = fs::symlink_status(candidates[i].Path, ec);
    if (ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found) {
      ++freed;
      freedBytes += candidates[i].Size;
    }
  }
  char line[200];
  std::snprintf(line, sizeof line, "Windows helper: freed %" PRId64 " files (%" PRId64 " bytes) on the old PC", freed,
                freedBytes);
  postLog(routeBase, line);
  std::lock_guard lock(mu_);
  freed_ = freed;
  freedBytes_ = freedBytes;
  kept_ = differ;
}

void Sender::recycle(const std::vector<fs::path>& paths) {
  if (options_.testBin.empty()) {
    platform_.recycle(paths);
    return;
  }
  fs::path bin = fromUtf8(options_.testBin);
  for (const auto& p : paths) {
    (void)makeDirs(bin);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    // Never over a file already there: two files of one name moved within the same nanosecond.
    for (int tries = 0; tries < 100; ++tries, ++ns) {
      bool exists = false;
      auto moved = renameNoReplace(p, bin / fromUtf8(std::to_string(ns) + "-" + toUtf8(p.filename())), &exists);
      if (moved || !exists) break;
    }
  }
}

}  // namespace wendrel
