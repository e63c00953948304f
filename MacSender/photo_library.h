// The Photos library (access, listing, export, deletion). The real one on a Mac is PhotoKit; on
// other systems there is none. Tests put a fake in.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace mac {

// Resource types that are sent (the system's raw values): the unedited photo, video and audio,
// the alternate photo and a Live Photo's paired video. Edits and adjustment data stay behind.
enum ResourceType : int { kPhoto = 1, kVideo = 2, kAudio = 3, kAlternatePhoto = 4, kPairedVideo = 9 };
bool isSentType(int type);

struct PhotoResource {
  std::string assetId;           // the asset's local identifier
  size_t index = 0;              // position among the asset's resources, for the implementation
  int type = kPhoto;
  std::string originalFilename;
  int64_t size = -1;             // -1: not reported
};

struct PhotoAsset {
  std::string id;
  std::optional<TimePoint> created;
  std::optional<TimePoint> modified;
  std::vector<PhotoResource> resources;  // in the order the system gives them
};

class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;
  // Whether this computer has a Photos library at all.
  virtual bool available() const = 0;
  // Asks for read-and-write access (the system answers at once once the person has decided).
  virtual bool askAccess() = 0;
  // Every asset, hidden ones included, oldest first.
  virtual std::vector<PhotoAsset> assets() = 0;
  // Writes one resource to a new file, downloading it from the cloud where needed.
  virtual Result<void> exportResource(const PhotoResource& resource, const std::filesystem::path& to) = 0;
  // Deletes the assets in one change (they go to Recently Deleted); how many were deleted.
  virtual Result<int> deleteAssets(const std::vector<std::string>& ids) = 0;
  // Where exported resources are written for the moment of their upload.
  virtual std::filesystem::path tempDir() = 0;
};

// The system's own implementation.
std::unique_ptr<PhotoLibrary> systemPhotoLibrary();

}  // namespace mac
