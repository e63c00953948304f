#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct App;

// A file of exactly that size at a place, from one look-up; Missing tells a name that is not there.
enum class Found { Same, Other, Missing };

// The file at path or one of its numbered twins (2..19, up to the first missing one) with that
// size; with a digest, only one whose content has that SHA-256 counts.
bool presentHere(App& app, const std::filesystem::path& path, int64_t size, const std::string* hash);

// Look-ups of many files sent from one folder: each answer is that of presentHere on the folder
// joined with the cleaned relative path, asked in the way that is quickest on this platform.
// One per thread.
class FolderLookups {
 public:
  FolderLookups(App& app, const std::filesystem::path& folder);
  FolderLookups(const FolderLookups&) = delete;
  FolderLookups& operator=(const FolderLookups&) = delete;
  ~FolderLookups();

  // rel as the sender wrote it; it is cleaned here.
  bool present(std::string_view rel, int64_t size, const std::string* hash);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
