/*
 * Checks the size, speed and time-left texts against a table of expected strings, and the cases in
 * which speedFigures gives nothing.
 */
#include "MacSender/texts.h"

#include <gtest/gtest.h>

#include "MacSender/window.h"

namespace mac {
namespace {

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

  // Exactly one second elapsed still counts as the first second, since the check is elapsed <= 1.
  EXPECT_FALSE(speedFigures(1.0, 5'000'000, 10'000'000));  // the first second
  EXPECT_FALSE(speedFigures(10, 0, 10'000'000));           // no byte yet
  // 2 MiB in 2 s is 1 MiB/s, and 61 MiB remaining takes 61 s, which truncates to one minute.
  auto f = speedFigures(2, 2 * 1048576, 2 * 1048576 + 1048576 * 61);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "1.0 MB/s");
  EXPECT_EQ(f->second, "about 1 min left");
  // Nine bytes sent of five clamps remaining to zero.
  EXPECT_EQ(speedFigures(2, 9, 5)->second, "under a minute left");  // ran past the total
}

}  // namespace
}  // namespace mac
