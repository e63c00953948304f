#include "MacSender/mover.h"

#include <gtest/gtest.h>

#include <fstream>

#include "MacSender/fake_receiver.h"
#include "MacSender/window.h"

namespace mac {
namespace {

using testing::FakeReceiver;
using testing::sha256Hex;
using testing::StepClock;
namespace fs = std::filesystem;

TimePoint at(int y, int m, int d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(12);
}

TEST(Texts, SizesSpeedAndTimeLeft) {
  struct Row {
    std::string got, want;
  };
  Row rows[] = {
      {gb(999'999'999), "1000 MB"},
      {gb(1'000'000'000), "1.0 GB"},
      {gb(1'200'000'000), "1.2 GB"},
      {gb(0), "0 MB"},
      {fmt(0), "0 MB"},
      {fmt(1'073'741'823), "1024 MB"},
      {fmt(1'073'741'824), "1.0 GB"},
      {leftText(2 * 3600 + 5 * 60), "about 2 h 05 min left"},
      {leftText(59), "under a minute left"},
      {leftText(61), "about 1 min left"},
      {leftText(3599), "about 59 min left"},
      {speedText(1048576 * 2.25), "2.2 MB/s"},
      {whereText("D:\\Moved", "Pictures"), "D:\\Moved\\From Mac\\Pictures"},
      {whereText("", "Pictures"), "From Mac/Pictures"},
      {whereText("/srv/moved", "Pictures"), "/srv/moved/From Mac/Pictures"},
      {whereText("/home/n/Pictures/Pelorin", "Photos Library"), "/home/n/Pictures/Pelorin/From Mac/Photos Library"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);

  EXPECT_FALSE(speedFigures(1.0, 5'000'000, 10'000'000));  // the first second
  EXPECT_FALSE(speedFigures(10, 0, 10'000'000));           // no byte yet
  auto f = speedFigures(2, 2 * 1048576, 2 * 1048576 + 1048576 * 61);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "1.0 MB/s");
  EXPECT_EQ(f->second, "about 1 min left");
  EXPECT_EQ(speedFigures(2, 9, 5)->second, "under a minute left");  // ran past the total
}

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
  EXPECT_EQ(media, (std::vector<std::string>{"Trip/Day 2/d.mov", "Trip/a.JPG"}));
  EXPECT_EQ(all, (std::vector<std::string>{"Trip/Day 2/d.mov", "Trip/a.JPG", "Trip/notes.txt"}));
  auto items = folderItems(dir / "Trip", true);
  EXPECT_EQ(items[1].size, 4);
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
  std::vector<fs::path> trashed;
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
  Result<void> trash(const fs::path& file) override {
    trashed.push_back(file);
    fs::remove(file);
    return {};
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

TEST(Photos, NamesDatedFoldersTwinsAndSentTypes) {
  FakeLibrary lib;
  lib.add("A", at(2019, 7, 3), {{kPhoto, "IMG_0001.JPG", "1"}});
  lib.add("B", at(2019, 7, 9), {{kPhoto, "img_0001.jpg", "22"}});
  lib.add("C", at(2019, 7, 20), {{kPhoto, "IMG_0001.JPG", "333"}});
  lib.add("D", std::nullopt, {{kPhoto, "IMG_0002.JPG", "4"}});
  lib.add("E", at(2021, 1, 1), {{kPhoto, "IMG_0003.HEIC", "55"}, {kPairedVideo, "IMG_0003.MOV", "666"}});
  // An edited photo: the edited rendering (5) and adjustment data (7) stay behind.
  lib.add("F", at(2021, 1, 2), {{kPhoto, "IMG_0004.JPG", "7"}, {5, "FullSizeRender.jpg", "88"}, {7, "Adjustments.plist", "9"}});
  PhotoAsset g{"G", std::nullopt, at(2005, 3, 1), {{"G", 0, kVideo, "clip", 10}}};
  lib.list.push_back(g);

  std::vector<std::string> rels;
  for (auto& it : libraryItems(lib.assets())) rels.push_back(it.rel);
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

class MoverTest : public FolderTest_ {
 protected:
  std::shared_ptr<FakeReceiver> fake = std::make_shared<FakeReceiver>();
  StepClock clock;
  FakeLibrary lib;
  std::unique_ptr<Mover> mover;

  void start() {
    lib.temp = dir / "tmp";
    fs::create_directories(lib.temp);
    MoverEnv env;
    env.client = fake;
    env.clock = &clock;
    env.photos = &lib;
    env.found = "10.0.0.213:8765/441350";
    env.ticker = false;
    mover = std::make_unique<Mover>(std::move(env));
    mover->prepare();
    ASSERT_EQ(mover->view().stage, Stage::choose);
  }
};

TEST_F(MoverTest, FolderWithNothingToMoveSaysSo) {
  put("Docs/letter.pdf", "x");
  start();
  mover->choose(dir / "Docs");
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::choose);
  EXPECT_EQ(v.message, "No photos and videos found in Docs. Untick \"Only photos and videos\" to move every file.");
  mover->setMediaOnly(false);
  mover->choose(dir / "Docs");
  EXPECT_EQ(mover->view().stage, Stage::ready);
  EXPECT_EQ(mover->view().what, "files");
}

TEST_F(MoverTest, FolderSendThenFreeOnlyWhatTheReceiverHoldsByContent) {
  put("Pics/a.jpg", "aaaa");
  put("Pics/b.jpg", "bbbb");
  put("Pics/c.jpg", "cccc");
  put("Pics/gone.jpg", "gggg");
  // The receiver already holds a different b.jpg of the same size (another camera's file).
  fake->files["Pics/b.jpg"] = {"BBBB", 0};
  start();
  mover->choose(dir / "Pics");
  auto v = mover->view();
  ASSERT_EQ(v.stage, Stage::ready);
  EXPECT_EQ(v.total, 4);
  EXPECT_EQ(v.already, 1);
  EXPECT_EQ(v.todo, 3);
  EXPECT_EQ(v.bytesTotal, 12);
  fs::remove(dir / "Pics/gone.jpg");  // vanishes before it is sent
  mover->setFreeAfter(false);
  mover->start();
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 3);
  EXPECT_EQ(v.problems, (std::vector<std::string>{"gone.jpg"}));
  EXPECT_EQ(v.freeCount, 2);  // a and c; b's content is not on the receiver
  EXPECT_EQ(v.freeKept, 1);
  EXPECT_EQ(v.freeBytes, 8);
  mover->freeUp();
  v = mover->view();
  EXPECT_EQ(lib.trashed, (std::vector<fs::path>{dir / "Pics/a.jpg", dir / "Pics/c.jpg"}));
  EXPECT_TRUE(fs::exists(dir / "Pics/b.jpg"));
  EXPECT_EQ(v.freeMsg, "Freed about 0 MB on this Mac. Files are in the Trash.");
  EXPECT_EQ(v.freeCount, 0);
  // The lines for the receiver's log: sending, finished, can be freed, freed.
  mover.reset();
  EXPECT_EQ(fake->callsTo("POST log").size(), 4u);
}

TEST_F(MoverTest, EverythingAlreadyThereGoesStraightToDone) {
  put("Pics/a.jpg", "aaaa");
  fake->files["Pics/a.jpg"] = {"aaaa", 0};
  start();
  mover->choose(dir / "Pics");
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 0);
  EXPECT_EQ(v.freeCount, 1);
}

TEST_F(MoverTest, NetworkLossFailsThenTryAgainSendsOnlyTheRest) {
  put("Pics/a.jpg", "aaaa");
  put("Pics/b.jpg", "bbbb");
  start();
  mover->choose(dir / "Pics");
  fake->hook = [&](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub.find("b.jpg") != std::string::npos) return Result<http::ClientResponse>(fail("Network is unreachable"));
    return std::nullopt;
  };
  mover->start();
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::failed);
  EXPECT_EQ(v.message, "No answer from the new computer (Network is unreachable).");
  EXPECT_EQ(clock.sleeps.size(), 8u);  // the retries of b.jpg, on the clock
  {
    std::lock_guard lock(fake->mu);
    fake->hook = nullptr;
    fake->calls.clear();
  }
  mover->tryAgain();
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(fake->callsTo("POST one").size(), 1u);
  EXPECT_TRUE(fake->files.contains("Pics/b.jpg"));
}

TEST_F(MoverTest, PhotosSendOriginalsAndFreeAnAssetOnlyWhenEveryResourceIsConfirmed) {
  lib.add("live", at(2020, 5, 1), {{kPhoto, "IMG_1.HEIC", "still"}, {kPairedVideo, "IMG_1.MOV", "moving"}});
  lib.add("edited", at(2020, 5, 2), {{kPhoto, "IMG_2.JPG", "original"}, {5, "FullSizeRender.jpg", "edited!"}});
  lib.add("broken", at(2020, 5, 3), {{kPhoto, "IMG_3.JPG", "three"}, {kPairedVideo, "IMG_3.MOV", "vid"}});
  lib.add("other", at(2020, 5, 4), {{kPhoto, "IMG_4.JPG", "four"}});
  lib.broken.insert({"broken", 1});
  // Same name and size, other content: confirmed by the first check, never by content.
  fake->files["Photos Library/2020/05/IMG_4.JPG"] = {"FOUR", 0};
  start();
  mover->choosePhotos();
  auto v = mover->view();
  ASSERT_EQ(v.stage, Stage::ready);
  EXPECT_EQ(v.already, 1);
  EXPECT_EQ(v.todo, 5);
  mover->setFreeAfter(false);
  mover->start();
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 5);
  EXPECT_EQ(v.problems, (std::vector<std::string>{"Photos Library/2020/05/IMG_3.MOV (The file is only in iCloud)"}));
  EXPECT_EQ(fake->files["Photos Library/2020/05/IMG_2.JPG"].data, "original");
  EXPECT_FALSE(fake->files.contains("Photos Library/2020/05/FullSizeRender.jpg"));
  EXPECT_EQ(fake->files["Photos Library/2020/05/IMG_1.MOV"].data, "moving");
  EXPECT_EQ(v.freeCount, 2);  // live and edited; broken lacks its video, other holds other content
  EXPECT_EQ(v.freeBytes, 5 + 6 + 8);
  EXPECT_TRUE(fs::is_empty(lib.temp));  // every export removed

  lib.deleteError = "";
  mover->freeUp();
  EXPECT_EQ(mover->view().freeMsg, "The photos were not deleted (cancelled). They are still in the Photos app.");
  mover->findFreeable();
  lib.deleteError.reset();
  mover->freeUp();
  EXPECT_EQ(lib.deleted, (std::vector<std::string>{"live", "edited"}));
  EXPECT_EQ(mover->view().freeMsg,
            "Freed about 0 MB on this Mac. Photos are in Recently Deleted in the Photos app for 30 days, then gone for good.");
}

TEST_F(MoverTest, FreeMessageGivesTheSizeInDecimalUnits) {
  // Sized by the library's reported size (the fake's bytes are few, and it compares no sizes).
  lib.add("p", at(2020, 1, 1), {{kPhoto, "IMG.JPG", "x"}});
  lib.list[0].resources[0].size = 1'200'000'000;
  fake->sizeCheck = false;
  start();
  mover->choosePhotos();
  EXPECT_EQ(fmt(mover->view().bytesTotal), "1.1 GB");
  mover->start();  // freeing after the send is on by default, without asking
  auto v = mover->view();
  EXPECT_EQ(lib.deleted, (std::vector<std::string>{"p"}));
  EXPECT_EQ(v.freeMsg,
            "Freed about 1.2 GB on this Mac. Photos are in Recently Deleted in the Photos app for 30 days, then gone "
            "for good.");
}

TEST_F(MoverTest, RefusedPhotosAccess) {
  lib.access = false;
  start();
  mover->choosePhotos();
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::failed);
  EXPECT_EQ(v.message,
            "Pelorin needs permission to read your photos. Open System Preferences > Security & Privacy > Privacy > "
            "Photos, tick Pelorin, then click Try again.");
}

TEST_F(MoverTest, BadAddressAndExpiredCode) {
  MoverEnv env;
  env.client = fake;
  env.clock = &clock;
  env.loadAddress = [] { return std::optional<std::string>("10.0.0.1/12"); };
  std::string saved;
  env.saveAddress = [&](const std::string& a) { saved = a; };
  Mover m(std::move(env));
  EXPECT_FALSE(m.view().autoFilled);
  m.prepare();
  EXPECT_EQ(saved, "10.0.0.1/12");
  EXPECT_EQ(m.view().stage, Stage::failed);
  EXPECT_EQ(m.view().message.substr(0, 35), "That address doesn't look right. Ty");
  fake->hook = [](const http::ClientRequest&, const std::string&) -> std::optional<Result<http::ClientResponse>> {
    return FakeReceiver::status(403, "This address has expired.");
  };
  m.setAddress("10.0.0.1:8765/123456");
  m.tryAgain();  // no uploader yet: connects again
  EXPECT_EQ(m.view().message, "The new computer didn't accept that address. Check the six digits at the end.");
}

}  // namespace
}  // namespace mac
