#include "pc/arrive/dupes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string readLog(TestApp& t) {
  t.app->log.drain();
  return readFileText(t.app->log.logFile()).value_or("");
}

int64_t skipped(TestApp& t) {
  std::lock_guard lock(t.app->state.mu);
  return t.app->state.skipped;
}

class Dupes : public ::testing::Test {
 protected:
  TestApp t;
  App& app = *t.app;
  fs::path root = t.place().root;
  fs::path day = t.place().day;
  const std::string photo = std::string(5000, 'p') + "one photo";
  const std::string other = std::string(5000, 'p') + "two photo";  // same size, other content

  // A file that has just arrived: on disk, then asked about.
  fs::path drop(const fs::path& p, const std::string& content) {
    writeText(p, content);
    return app.index.dropIfDuplicate(app, p, static_cast<int64_t>(content.size()));
  }
};

TEST(HaveKey, NameInLowerCaseAndSize) {
  EXPECT_EQ(haveKey("IMG_0001.JPG", 2345678), "img_0001.jpg|2345678");
  EXPECT_EQ(haveKey("ÉTÉ À ŁÓDŹ ΑΘΗΝΑ МОСКВА.JPG", 1), "été à łódź αθηνα москва.jpg|1");
  EXPECT_EQ(haveKey("", 0), "|0");
}

TEST_F(Dupes, SecondCopyIsDeletedLoggedAndCounted) {
  fs::path first = root / "From Mac" / "trip" / "a.jpg";
  writeText(first, photo);
  TimePoint before = t.clock.now();
  t.clock.advance(std::chrono::seconds(30));

  fs::path again = day / "a (2).jpg";
  EXPECT_EQ(drop(again, photo), first);

  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(skipped(t), 1);
  {
    std::lock_guard lock(app.state.mu);
    EXPECT_EQ(app.state.lastActivity, before + std::chrono::seconds(30));
  }
  EXPECT_NE(readLog(t).find("skipped a (2).jpg: the identical photo is already here as " +
                            toUtf8(fs::path("From Mac") / "trip" / "a.jpg") + "\n"),
            std::string::npos);
}

TEST_F(Dupes, SameSizeOtherContentIsKept) {
  writeText(day / "a.jpg", photo);
  EXPECT_TRUE(drop(day / "b.jpg", other).empty());
  EXPECT_TRUE(fs::exists(day / "a.jpg"));
  EXPECT_TRUE(fs::exists(day / "b.jpg"));
  EXPECT_EQ(skipped(t), 0);
}

TEST_F(Dupes, EmptyFilesAreNeverDuplicates) {
  writeText(day / "empty.txt", "");
  EXPECT_TRUE(drop(day / "empty (2).txt", "").empty());
  EXPECT_TRUE(fs::exists(day / "empty (2).txt"));
  EXPECT_EQ(skipped(t), 0);
}

// Where an identical copy already lies decides whether a new arrival is dropped.
TEST(DupesWhere, Table) {
  struct Row {
    const char* name;
    fs::path copy;  // relative to the save place
    bool dropped;
  };
  const Row rows[] = {
      {"another day folder", fs::path("2020-01-01") / "x.jpg", true},
      {"deep in a sender folder", fs::path("From Windows PC") / "a" / "b" / "c" / "x.jpg", true},
      {"a folder with a leading dot", fs::path(".thumbnails") / "x.jpg", true},
      {"a Duplicates folder below a sender folder", fs::path("From Mac") / "Duplicates" / "x.jpg", true},
      {"the Duplicates folder of the save place", fs::path("Duplicates") / "2020-01-01" / "x.jpg", false},
      {"a piece still arriving", fs::path("2020-01-01") / "x.jpg.partial", false},
      {"named like the event log", fs::path("Pelorin log.txt"), false},
      {"named like the old event log", fs::path("From Mac") / "haverly-log.txt", false},
      {"the old product's folder beside the save place", fs::path("..") / "Haverly" / "x.jpg", false},
  };
  const std::string content = "the same bytes in both";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TestApp t;
    App& app = *t.app;
    writeText((t.place().root / r.copy).lexically_normal(), content);
    fs::path arrival = t.place().day / "new.jpg";
    writeText(arrival, content);
    fs::path got = app.index.dropIfDuplicate(app, arrival, static_cast<int64_t>(content.size()));
    EXPECT_EQ(!got.empty(), r.dropped);
    EXPECT_EQ(fs::exists(arrival), !r.dropped);
  }
}

TEST_F(Dupes, IndexIsBuiltOnceThenKeptByAdditions) {
  writeText(day / "a.jpg", photo);
  EXPECT_TRUE(drop(day / "b.jpg", other).empty());  // builds the index

  // Saved after the index was built: seen only when added, or once the index is built again.
  const std::string third = photo + "3", fourth = photo + "44";
  fs::path added = root / "From Mac" / "added.jpg", notAdded = root / "From Mac" / "not added.jpg";
  writeText(added, third);
  app.index.addToIndex(app, added, static_cast<int64_t>(third.size()));
  writeText(notAdded, fourth);

  EXPECT_EQ(drop(day / "c.jpg", third), added);
  EXPECT_TRUE(drop(day / "d.jpg", fourth).empty());
  fs::remove(day / "d.jpg");

  app.index.resetIndex();
  EXPECT_EQ(drop(day / "d (2).jpg", fourth), notAdded);
}

TEST_F(Dupes, CopiesThatHaveGoneAreSkipped) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) writeText(day / n, photo);
  auto groups = app.index.sameSizeGroups(app);  // builds the index with all three
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<fs::path>{day / "a.jpg", day / "b.jpg", day / "c.jpg"}));

  fs::remove(day / "a.jpg");
  writeText(day / "b.jpg", "shorter");
  EXPECT_EQ(drop(day / "d.jpg", photo), day / "c.jpg");
}

// A cached digest stands for content only while the file is unchanged: a copy edited in place
// must not get a new arrival deleted against content that is no longer there.
TEST_F(Dupes, FileEditedInPlaceIsHashedAgain) {
  fs::path kept = day / "a.jpg";
  writeText(kept, photo);
  std::string before = app.index.fileHash(kept);
  ASSERT_EQ(before.size(), 64u);
  EXPECT_EQ(drop(day / "a (2).jpg", photo), kept);  // the digest of a.jpg is in the cache now

  auto mtime = fs::last_write_time(kept);
  writeText(kept, other);
  fs::last_write_time(kept, mtime + std::chrono::seconds(5));
  ASSERT_EQ(fs::file_size(kept), photo.size());

  EXPECT_TRUE(drop(day / "a (3).jpg", photo).empty());
  EXPECT_TRUE(fs::exists(day / "a (3).jpg"));
  EXPECT_NE(app.index.fileHash(kept), before);
  EXPECT_EQ(skipped(t), 1);
}

TEST_F(Dupes, NewFileIsReadAfreshEvenWhenItsPathWasHashedBefore) {
  fs::path p = day / "x.jpg";
  writeText(p, photo);
  ASSERT_FALSE(app.index.fileHash(p).empty());
  auto mtime = fs::last_write_time(p);
  fs::remove(p);  // gone behind the receiver's back: the cache still has its digest
  writeText(day / "y.jpg", photo);

  // Another file arrives under the same name, with the same size and (sender-given) time.
  writeText(p, other);
  fs::last_write_time(p, mtime);
  EXPECT_TRUE(app.index.dropIfDuplicate(app, p, static_cast<int64_t>(other.size())).empty());
  EXPECT_TRUE(fs::exists(p));
}

TEST(FileHash, DigestOfWholeFile) {
  TempDir d;
  DupeIndex index;
  writeText(d.path() / "abc", "abc");
  EXPECT_EQ(index.fileHash(d.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(index.fileHash(d.path() / "missing"), "");
  EXPECT_EQ(index.fileHash(d.path()), "");

  // Larger than one read, and not a whole number of reads.
  std::string big((3 << 20) + 12345, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  writeText(d.path() / "big", big);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(big.data(), big.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string want;
  for (unsigned i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    want += hex;
  }
  EXPECT_EQ(index.fileHash(d.path() / "big"), want);
}

// Identical arrivals finishing together may each find the other; one of them must stay.
TEST_F(Dupes, IdenticalArrivalsTogetherKeepOneCopy) {
  constexpr int kArrivals = 8;
  int64_t dropped = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string big(1 << 20, static_cast<char>('a' + round));
    std::vector<fs::path> paths;
    for (int i = 0; i < kArrivals; ++i) {
      paths.push_back(day / ("round " + std::to_string(round) + " copy " + std::to_string(i) + ".jpg"));
      writeText(paths.back(), big);
    }
    app.index.resetIndex();
    std::vector<std::thread> finishes;
    for (const auto& p : paths)
      finishes.emplace_back([&, p] { app.index.dropIfDuplicate(app, p, static_cast<int64_t>(big.size())); });
    for (int i = 0; i < 10; ++i) {  // a change of place resets the index under the state lock
      std::lock_guard lock(app.state.mu);
      app.index.resetIndex();
    }
    for (auto& f : finishes) f.join();

    int left = 0;
    for (const auto& p : paths) left += fs::exists(p);
    EXPECT_GE(left, 1);
    dropped += kArrivals - left;
    EXPECT_EQ(skipped(t), dropped);
  }
}

// Two phones finishing the same photo at once: the second asks while the first, kept, has not yet
// been added to the index by its caller. It must still be found, or both copies stay.
TEST_F(Dupes, AKeptArrivalIsFoundByTheNextBeforeItsCallerIndexesIt) {
  writeText(day / "earlier.jpg", std::string(5000, 'e'));
  EXPECT_TRUE(drop(day / "earlier.jpg", std::string(5000, 'e')).empty());  // the index now exists
  EXPECT_TRUE(drop(day / "IMG_0001.JPG", photo).empty());
  EXPECT_EQ(drop(day / "IMG_0001 (2).JPG", photo), day / "IMG_0001.JPG");
  EXPECT_FALSE(fs::exists(day / "IMG_0001 (2).JPG"));
  EXPECT_TRUE(drop(day / "IMG_0001 (3).JPG", other).empty());  // same size, other content
  EXPECT_EQ(skipped(t), 1);
}

TEST_F(Dupes, HaveSetKnowsTheSavePlaceAndTheOldFolderBesideIt) {
  writeText(day / "IMG_0001.JPG", "12345");
  writeText(root / "From Mac" / "deep" / "er" / "Trip.MOV", "1234567");
  writeText(root.parent_path() / "Haverly" / "2019-05-01" / "old.jpg", "123");
  writeText(day / "arriving.jpg.partial", "12");
  fs::create_directories(root / "folder.jpg");

  std::lock_guard lock(app.state.mu);
  struct Row {
    std::string name;
    int64_t size;
    bool want;
  };
  const Row rows[] = {
      {"img_0001.jpg", 5, true},     {"IMG_0001.JPG", 6, false},  {"trip.mov", 7, true},
      {"old.jpg", 3, true},          {"arriving.jpg.partial", 2, false},
      {"arriving.jpg", 2, false},    {"folder.jpg", 0, false},    {"folder.jpg", 4096, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.size));
    EXPECT_EQ(alreadyHave(app, r.name, r.size), r.want);
  }

  // Built once: a file gone from the disk still counts for the rest of the run.
  fs::remove(day / "IMG_0001.JPG");
  EXPECT_TRUE(alreadyHave(app, "IMG_0001.JPG", 5));

  // A new place starts a new have-set.
  fs::path elsewhere = t.dir.path() / "Elsewhere";
  fs::create_directories(elsewhere);
  setPlace(app, toUtf8(elsewhere));
  EXPECT_FALSE(alreadyHave(app, "trip.mov", 7));
}

TEST(InDupFolder, Table) {
  TestApp t;
  fs::path root = t.place().root;
  struct Row {
    fs::path path;
    bool want;
  };
  const Row rows[] = {
      {root / "Duplicates", true},
      {root / "Duplicates" / "2024-01-01" / "a.jpg", true},
      {root / "Duplicatesx" / "a.jpg", false},
      {root / "duplicates" / "a.jpg", false},
      {root / "From Mac" / "Duplicates" / "a.jpg", false},
      {root.parent_path() / "Duplicates" / "a.jpg", false},
      {root / "x" / ".." / "Duplicates" / "a.jpg", true},
      {root, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(toUtf8(r.path));
    EXPECT_EQ(inDupFolder(*t.app, r.path), r.want);
  }
}

}  // namespace
