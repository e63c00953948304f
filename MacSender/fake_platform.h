// For the Mac sender's tests: a Photos library in memory and a platform around it that records
// what it was asked, and a fixture with a fresh folder of files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "MacSender/photo_library.h"
#include "MacSender/platform.h"

namespace mac::testing {

namespace fs = std::filesystem;

inline TimePoint at(int y, int m, int d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(12);
}

// A Photos library in memory: each resource's bytes, exports that fail, deletions that refuse.
class FakeLibrary : public PhotoLibrary {
 public:
  std::vector<PhotoAsset> list;
  std::map<std::pair<std::string, size_t>, std::string> data;
  std::set<std::pair<std::string, size_t>> broken;
  bool access = true;
  std::optional<std::string> deleteError;  // "" : no success and no error
  std::vector<std::string> deleted;
  fs::path temp;

  bool available() const override { return true; }
  bool askAccess() override { return access; }
  std::vector<PhotoAsset> assets() override { return list; }
  Result<void> exportResource(const PhotoResource& r, const fs::path& to) override {
    if (broken.contains({r.assetId, r.index})) return fail("The file is only in iCloud");
    std::ofstream(to, std::ios::binary) << data[{r.assetId, r.index}];
    return {};
  }
  Result<int> deleteAssets(const std::vector<std::string>& ids) override {
    if (deleteError) return fail(*deleteError);
    deleted = ids;
    return static_cast<int>(ids.size());
  }
  fs::path tempDir() override { return temp; }

  void add(std::string id, std::optional<TimePoint> created, std::vector<std::tuple<int, std::string, std::string>> res) {
    PhotoAsset a{id, created, std::nullopt, {}};
    size_t i = 0;
    for (auto& [type, name, bytes] : res) {
      a.resources.push_back({id, i, type, name, static_cast<int64_t>(bytes.size())});
      data[{id, i}] = bytes;
      i++;
    }
    list.push_back(a);
  }
};

// The system around the sender: the library above (or none), an address found or saved, the
// Trash as a record (the file is removed), no sleep to prevent and no dialog or window.
class FakePlatform : public MacPlatform {
 public:
  PhotoLibrary* library = nullptr;
  std::optional<std::string> found;   // the address found by itself
  std::optional<std::string> saved;   // the address file's content
  std::vector<fs::path> trashed;
  int awake = 0;  // sends that kept the computer awake

  PhotoLibrary* photos() override { return library; }
  std::optional<std::string> foundAddress() override { return found; }
  std::optional<std::string> loadAddress() override { return saved; }
  void saveAddress(const std::string& address) override { saved = address; }
  std::shared_ptr<void> stayAwake(const std::string&) override {
    awake++;
    return nullptr;
  }
  Result<void> trash(const fs::path& file) override {
    trashed.push_back(file);
    fs::remove(file);
    return {};
  }
  std::optional<fs::path> chooseFolder() override { return std::nullopt; }
  Result<void> openWindow(const std::string&) override { return {}; }
};

class FolderTest_ : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("mac-mover-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir);
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << data;
  }
};

}  // namespace mac::testing
