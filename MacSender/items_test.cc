/*
 * Checks which files a folder listing keeps, that file dates keep their milliseconds, and how
 * Photos items are named. Folder tests write real files into the FolderTest_ fixture's own
 * temporary folder; the Photos test builds a FakeLibrary in memory.
 */
#include "MacSender/items.h"

#include <gtest/gtest.h>

#include "MacSender/fake_platform.h"
#include "common/fsutil.h"

namespace mac {
namespace {

using testing::at;
using testing::FakeLibrary;
using testing::FolderTest_;
namespace fs = std::filesystem;

// Only a.JPG and d.mov count as media, and notes.txt appears only without the media filter. The
// hidden file, the hidden folder, the "._" file, the Icon file, the package's insides and the link
// are all left out.
TEST_F(FolderTest_, ListingSkipsHiddenPackagesAndMacLeftovers) {
  put("Trip/a.JPG", "aaaa");
  put("Trip/notes.txt", "text");
  put("Trip/.hidden.jpg", "h");
  put("Trip/.cache/b.jpg", "b");
  put("Trip/._a.JPG", "fork");
  put("Trip/Icon\r", "icon");
  put("Trip/Photos Library.photoslibrary/originals/c.heic", "c");
  put("Trip/Day 2/d.mov", "dd");
  fs::create_symlink(dir / "Trip/a.JPG", dir / "Trip/link.jpg");

  std::vector<std::string> media, all;
  for (auto& it : folderItems(dir / "Trip", true)) media.push_back(it.rel);
  for (auto& it : folderItems(dir / "Trip", false)) all.push_back(it.rel);
  // "Trip/Day 2/d.mov" is expected before "Trip/a.JPG", since 'D' sorts before 'a'.
  EXPECT_EQ(media, (std::vector<std::string>{"Trip/Day 2/d.mov", "Trip/a.JPG"}));
  EXPECT_EQ(all, (std::vector<std::string>{"Trip/Day 2/d.mov", "Trip/a.JPG", "Trip/notes.txt"}));
  auto items = folderItems(dir / "Trip", true);
  // items[1] is a.JPG, written with 4 bytes.
  EXPECT_EQ(items[1].size, 4);
}

// A file's date keeps its milliseconds, before 1970 too.
TEST_F(FolderTest_, ListingKeepsTheMillisecondsOfEachFileDate) {
  // Covers exact seconds, .999, a time just after 1970 and -1500 ms, which is before 1970.
  const int64_t times[] = {1'600'000'000'123, 1'600'000'000'000, 1'600'000'000'999, 1'234, -1'500};
  for (size_t i = 0; i < std::size(times); i++) {
    put("Dates/" + std::to_string(i) + ".jpg", "x");
    ASSERT_TRUE(setFileTimesMs(dir / "Dates" / (std::to_string(i) + ".jpg"), times[i]));
  }
  auto items = folderItems(dir / "Dates", true);
  ASSERT_EQ(items.size(), std::size(times));
  for (const auto& it : items) {
    // The index into times is read back from each file's name, not from the listing order.
    size_t i = std::stoul(fs::path(it.rel).stem().string());
    ASSERT_TRUE(it.date) << it.rel;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(it.date->time_since_epoch()).count(), times[i]) << it.rel;
  }
}

TEST(Photos, NamesDatedFoldersTwinsAndSentTypes) {
  FakeLibrary lib;
  // A, B and C share a month and a name up to case, so B and C are numbered 2 and 3.
  lib.add("A", at(2019, 7, 3), {{kPhoto, "IMG_0001.JPG", "1"}});
  lib.add("B", at(2019, 7, 9), {{kPhoto, "img_0001.jpg", "22"}});
  lib.add("C", at(2019, 7, 20), {{kPhoto, "IMG_0001.JPG", "333"}});
  lib.add("D", std::nullopt, {{kPhoto, "IMG_0002.JPG", "4"}});
  // A photo with its paired video: both resources are sent.
  lib.add("E", at(2021, 1, 1), {{kPhoto, "IMG_0003.HEIC", "55"}, {kPairedVideo, "IMG_0003.MOV", "666"}});
  // An edited photo: the edited rendering (5) and adjustment data (7) stay behind.
  lib.add("F", at(2021, 1, 2), {{kPhoto, "IMG_0004.JPG", "7"}, {5, "FullSizeRender.jpg", "88"}, {7, "Adjustments.plist", "9"}});
  // G has no creation date but a 2005 modification date, and a name with no extension.
  PhotoAsset g{"G", std::nullopt, at(2005, 3, 1), {{"G", 0, kVideo, "clip", 10}}};
  lib.list.push_back(g);

  std::vector<std::string> rels;
  for (auto& it : libraryItems(lib.assets())) rels.push_back(it.rel);
  // The order follows the assets, then each asset's resources.
  EXPECT_EQ(rels, (std::vector<std::string>{
                      "Photos Library/2019/07/IMG_0001.JPG",
                      "Photos Library/2019/07/img_0001 (2).jpg",
                      "Photos Library/2019/07/IMG_0001 (3).JPG",
                      "Photos Library/No date/IMG_0002.JPG",
                      "Photos Library/2021/01/IMG_0003.HEIC",
                      "Photos Library/2021/01/IMG_0003.MOV",
                      "Photos Library/2021/01/IMG_0004.JPG",
                      "Photos Library/2005/03/clip",  // no creation date: the modification date
                  }));
}

}  // namespace
}  // namespace mac
