// Freeing up: a fresh check by content of everything confirmed, then the Photos library's
// deletion and the Trash for only what the receiver holds.
#include <algorithm>

#include "MacSender/mover.h"
#include "common/crypto.h"
#include "common/fsutil.h"

namespace mac {

namespace fs = std::filesystem;

std::optional<std::string> sha256File(const fs::path& p) {
  auto h = sha256FileHex(p);
  if (!h) return std::nullopt;
  return *h;
}

void Mover::findFreeable() {
  std::shared_ptr<Uploader> up;
  std::vector<Item> candidates;
  std::map<std::string, std::string> known;
  std::set<std::string> unconfirmedAssets;  // assets with an item never confirmed (a failed export)
  {
    std::lock_guard lock(mu_);
    v_.freeBytes = 0;
    v_.freeCount = 0;
    v_.freeKept = 0;
    freeAssets_.clear();
    freeFiles_.clear();
    v_.freeMsg.clear();
    v_.freeAsk = false;
    changed();
    up = up_;
    if (!up) return;
    for (const auto& it : items_) {
      if (confirmed_.contains(it.rel))
        candidates.push_back(it);
      else if (const auto* res = std::get_if<PhotoResource>(&it.source))
        unconfirmedAssets.insert(res->assetId);
    }
    known = sentHash_;
  }
  if (candidates.empty()) return;

  // The fresh check asks by content: a file is freed only when the receiver holds these bytes,
  // not merely a file of the same name and size. A file on disk is hashed as it is now; a photo
  // by the export that was sent, or by a new export when it was already there before this run.
  std::vector<CheckEntry> entries;
  for (const auto& it : candidates) {
    std::optional<std::string> h;
    if (const auto* path = std::get_if<fs::path>(&it.source)) {
      h = sha256File(*path);
    } else if (auto k = known.find(it.rel); k != known.end()) {
      h = k->second;
    } else if (photos_) {
      fs::path temp = photos_->tempDir() / fromUtf8(hexLower(randomBytes(16)) + "-hash");
      if (photos_->exportResource(std::get<PhotoResource>(it.source), temp)) h = sha256File(temp);
      std::error_code ec;
      fs::remove(temp, ec);
    }
    // Without a hash the entry asks for something no file can have, so it is kept.
    entries.push_back({it.rel, it.size, h.value_or(std::string(64, 'x'))});
  }
  auto have = up->alreadyThere(entries);
  if (!have) return;

  std::vector<std::string> assets;
  std::vector<std::pair<fs::path, int64_t>> files;
  int64_t bytes = 0, assetBytes = 0;
  int kept = 0;
  std::map<std::string, std::pair<bool, int64_t>> byAsset;  // id -> (all sure, bytes)
  std::vector<std::string> assetOrder;
  for (size_t i = 0; i < candidates.size(); i++) {
    const Item& it = candidates[i];
    bool sure = have->contains(i);
    if (!sure) kept++;
    if (const auto* res = std::get_if<PhotoResource>(&it.source)) {
      auto [pos, fresh] = byAsset.try_emplace(res->assetId, true, 0);
      if (fresh) assetOrder.push_back(res->assetId);
      pos->second.first = pos->second.first && sure;
      pos->second.second += std::max<int64_t>(it.size, 0);
    } else if (sure) {
      files.emplace_back(std::get<fs::path>(it.source), it.size);
      bytes += std::max<int64_t>(it.size, 0);
    }
  }
  for (const auto& id : assetOrder) {
    const auto& [allSure, sum] = byAsset[id];
    // A Live Photo whose video never arrived keeps its still too: deleting the asset deletes both.
    if (!allSure || unconfirmedAssets.contains(id)) continue;
    assets.push_back(id);
    bytes += sum;
    assetBytes += sum;
  }
  int count = static_cast<int>(assets.size() + files.size());
  {
    std::lock_guard lock(mu_);
    freeAssets_ = std::move(assets);
    freeFiles_ = std::move(files);
    freeAssetBytes_ = assetBytes;
    v_.freeBytes = bytes;
    v_.freeCount = count;
    v_.freeKept = kept;
    changed();
  }
  up->log("Mac helper: " + std::to_string(count) + " items (" + std::to_string(bytes) +
          " bytes) confirmed on the new computer and can be freed here");
}

void Mover::freeUp() {
  std::vector<std::string> assets;
  std::vector<std::pair<fs::path, int64_t>> files;
  int64_t assetBytes;
  std::shared_ptr<Uploader> up;
  {
    std::lock_guard lock(mu_);
    v_.freeAsk = false;
    assets = freeAssets_;
    files = freeFiles_;
    assetBytes = freeAssetBytes_;
    up = up_;
    changed();
  }
  int photosFreed = 0;
  int64_t freed = 0;
  std::string msg;
  if (!assets.empty()) {
    Result<int> r = photos_ ? photos_->deleteAssets(assets) : ::fail("");
    if (r) {
      photosFreed = *r;
      freed += assetBytes;
    } else {
      std::string why = r.error().text.empty() ? "cancelled" : r.error().text;
      msg = "The photos were not deleted (" + why + "). They are still in the Photos app.";
    }
  }
  int trashed = 0;
  for (const auto& [f, size] : files) {
    if (platform_.trash(f)) {
      trashed++;
      freed += std::max<int64_t>(size, 0);
    }
  }
  if (up) up->log("Mac helper: freed " + std::to_string(photosFreed + trashed) + " items");
  if (msg.empty()) {
    std::vector<std::string> parts;
    if (!assets.empty()) parts.push_back("Photos are in Recently Deleted in the Photos app for 30 days, then gone for good");
    if (trashed >= 1) parts.push_back("files are in the Trash");
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? "; " : "") + parts[i];
    if (!joined.empty()) joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
    // Only what really left this Mac is counted: a file the Trash refused is still here.
    msg = parts.empty() ? "Nothing could be freed on this Mac. Everything is still here."
                        : "Freed about " + gb(freed) + " on this Mac. " + joined + ".";
  }
  std::lock_guard lock(mu_);
  v_.freeMsg = msg;
  v_.freeCount = 0;
  v_.freeBytes = 0;
  freeAssets_.clear();
  freeFiles_.clear();
  freeAssetBytes_ = 0;
  changed();
}

}  // namespace mac
