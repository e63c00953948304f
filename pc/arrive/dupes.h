// What the save place already holds: the have-set (name and size, under the state lock) and the
// size index with its hash cache (content, under the index lock). The index lock is never held
// together with the state lock.
#pragma once
#include <atomic>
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
// Builds the have-set unless it is there, reading the save place without the state lock.
void prepareHaveSet(App& app);

class DupeIndex {
 public:
  struct CachedHash {
    std::string hex;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // a cached hash is trusted only while size and modification time match
  };

  // Never waits for the index lock, so it is safe under the state lock (a change of place): the
  // index and the cache are dropped by the next user that takes the index lock.
  void resetIndex();
  void addToIndex(App& app, const std::filesystem::path& path, int64_t size);
  std::string fileHash(const std::filesystem::path& path);
  std::filesystem::path identicalElsewhere(App& app, const std::filesystem::path& path, int64_t size);
  // Deletes the new file when its content is already in the save place (answers that copy); a
  // file it keeps is in the size index when it returns.
  std::filesystem::path dropIfDuplicate(App& app, const std::filesystem::path& path, int64_t size);
  // The lists of the size index that hold more than one file, in index order (built if absent).
  std::vector<std::vector<std::filesystem::path>> sameSizeGroups(App& app);

 private:
  enum class Cache { Trust, Skip };
  std::string hashOf(const std::filesystem::path& path, Cache cache);
  void buildIndex(App& app);  // caller holds mu_
  void catchUp();             // caller holds mu_; applies a resetIndex that came in meanwhile
  std::atomic<uint64_t> resets_{0};
  // Makes "the other copy is still there, so delete the new one" one step, so two identical
  // arrivals finishing together cannot each be deleted as the copy of the other. Never held
  // with the index lock or the state lock.
  std::mutex dropMu_;
  std::mutex mu_;  // the index lock: guards everything below
  uint64_t seenResets_ = 0;
  std::optional<std::map<int64_t, std::vector<std::filesystem::path>>> sizes_;
  std::map<std::filesystem::path, CachedHash> hashes_;
};

// Whether path lies in the "Duplicates" folder of the save place.
bool inDupFolder(App& app, const std::filesystem::path& path);
