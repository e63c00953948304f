#include "wendrel/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/fsutil.h"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

TEST(Trash, InfoFirstThenTheFileUnderAFreeName) {
  char tmpl[] = "/tmp/wendrel-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data";
  fs::create_directories(t / "Pictures" / "a b");
  for (const char* n : {"Pictures/a b/x.jpg", "Pictures/x.jpg"}) std::ofstream(t / n) << n;

  ASSERT_TRUE(moveToTrash(t / "Pictures" / "a b" / "x.jpg", data));
  ASSERT_TRUE(moveToTrash(t / "Pictures" / "x.jpg", data));
  EXPECT_FALSE(fs::exists(t / "Pictures" / "x.jpg"));
  fs::path trash = data / "Trash";
  EXPECT_EQ(*readFileText(trash / "files" / "x.jpg"), "Pictures/a b/x.jpg");
  EXPECT_EQ(*readFileText(trash / "files" / "x.2.jpg"), "Pictures/x.jpg");
  auto info = *readFileText(trash / "info" / "x.jpg.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + toUtf8(t) + "/Pictures/a%20b/x.jpg\nDeletionDate=")) << info;
  EXPECT_TRUE(fs::exists(trash / "info" / "x.2.jpg.trashinfo"));

  auto missing = moveToTrash(t / "nothing.jpg", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::distance(fs::directory_iterator(trash / "info"), fs::directory_iterator()), 2);
  fs::remove_all(t);
}

}  // namespace
}  // namespace wendrel
