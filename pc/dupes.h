// What the save place already holds: the have-set (name and size, under the state lock) and the
// size index with its hash cache (content, under the index lock). The index lock is never held
// together with the state lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct App;

std::string haveKey(std::string_view name, int64_t size);
// Whether the have-set knows the name and size; builds it on first use. Caller holds the state lock.
bool alreadyHave(App& app, const std::string& name, int64_t size);

class DupeIndex {
 public:
  struct CachedHash {
    std::string hex;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // a cached hash is trusted only while size and modification time match
  };

  void resetIndex();
  void addToIndex(App& app, const std::filesystem::path& path, int64_t size);
  std::string fileHash(const std::filesystem::path& path);
  std::filesystem::path identicalElsewhere(App& app, const std::filesystem::path& path, int64_t size);
  std::filesystem::path dropIfDuplicate(App& app, const std::filesystem::path& path, int64_t size);

 private:
  void buildIndex(App& app);  // caller holds mu_
  std::mutex mu_;             // the index lock: guards everything below
  std::optional<std::map<int64_t, std::vector<std::filesystem::path>>> sizes_;
  std::map<std::filesystem::path, CachedHash> hashes_;
};

// Whether path lies in the "Duplicates" folder of the save place.
bool inDupFolder(App& app, const std::filesystem::path& path);
