/*
 * Walks a tree depth first. Each folder is read whole into a list and sorted in the chosen order,
 * then its entries are visited one by one. The walk recurses into a folder as soon as its visit
 * returns true, passing the relative path and depth down.
 */
#include "common/walk.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/fsutil.h"

namespace {

struct Named {
  fs::directory_entry entry;
  std::string name;
};

void walkFolder(const fs::path& dir, const std::string& rel, int depth, const WalkVisit& visit, WalkOrder order) {
  std::error_code ec;
  // Uses error codes rather than exceptions: a failure to open a folder or to step through it
  // keeps whatever was read, so the folder counts as empty or partial.
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  std::vector<Named> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back({*it, toUtf8(it->path().filename())});
  auto before = [order](const Named& a, const Named& b) {
    switch (order) {
      case WalkOrder::Utf8: return a.name < b.name;
      case WalkOrder::Path: return a.entry.path().filename() < b.entry.path().filename();
      case WalkOrder::Native: break;
    }
    return a.entry.path().filename().native() < b.entry.path().filename().native();
  };
  std::sort(entries.begin(), entries.end(), before);
  for (const auto& [e, name] : entries) {
    std::error_code sec;
    // symlink_status describes the link itself, so is_directory is false for a link and the walk
    // never passes through one.
    auto st = e.symlink_status(sec);
    if (sec) continue;
    bool descend = visit(WalkEntry{e, st, name, rel, depth});
    if (descend && fs::is_directory(st)) walkFolder(e.path(), rel + name + "/", depth + 1, visit, order);
  }
}

}  // namespace

void walkTree(const fs::path& root, const WalkVisit& visit, WalkOrder order) { walkFolder(root, "", 0, visit, order); }
