/*
 * Tests parseCheckList by writing each result as one line of text and comparing it. The last test
 * parses a thousand entries and checks their order.
 */
#include "pc/routes/checklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a decoded list holds, written out so that a row shows every field the parser kept.
std::string shown(const std::optional<CheckList>& list) {
  // Every rejected body shows as "bad", and every accepted one starts with "from=".
  if (!list) return "bad";
  // Each entry appears as "[p s]", with " h=..." added only when a digest was kept. {"files":[{}]}
  // shows as "from= [ 0]".
  std::string out = "from=" + list->from;
  for (const auto& e : list->files) {
    out += " [" + e.p + " " + std::to_string(e.s);
    if (e.h) out += " h=" + *e.h;
    out += "]";
  }
  return out;
}

// The rows cover repeated keys, nulls, skipped containers, size limits, trailing text, wrong types
// and truncated input.
TEST(CheckList, KeepsWhatTheLookUpsNeed) {
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  } rows[] = {
      {"from and two entries", R"({"from":"Mac","files":[{"p":"a/b.jpg","s":3},{"p":"c","s":0}]})",
       "from=Mac [a/b.jpg 3] [c 0]"},
      {"nothing asked", R"({})", "from="},
      {"digest in capitals is kept in lower case", R"({"files":[{"p":"x","s":1,"h":"ABCDEF09"}]})",
       "from= [x 1 h=abcdef09]"},
      {"null digest is no digest", R"({"files":[{"p":"x","s":1,"h":null}]})", "from= [x 1]"},
      {"entry without p or s", R"({"files":[{}]})", "from= [ 0]"},
      {"the last of repeated keys", R"({"from":"A","from":"B","files":[{"s":1,"s":2,"p":"q","p":"r"}]})",
       "from=B [r 2]"},
      {"a container under an unknown key is walked over",
       R"({"files":[{"x":[{"p":"no","s":9}],"p":"yes","s":1}],"y":{"files":[1]}})", "from= [yes 1]"},
      {"files given twice: the later list alone", R"({"files":[{"p":"a","s":1}],"files":[{"p":"b","s":2}]})",
       "from= [b 2]"},
      {"largest size", R"({"files":[{"p":"a","s":9223372036854775807}]})", "from= [a 9223372036854775807]"},
      {"negative size", R"({"files":[{"p":"a","s":-5}]})", "from= [a -5]"},
      {"only the first value is read", R"({"from":"A"} {"from":5})", "from=A"},
      {"a digest given as a list", R"({"files":[{"p":"a","s":1,"h":["x"]}]})", "bad"},
      {"a size given as an object", R"({"files":[{"p":"a","s":{}}]})", "bad"},
      {"an entry that is a list", R"({"files":[[]]})", "bad"},
      {"from as an object", R"({"from":{}})", "bad"},
      {"size past the largest", R"({"files":[{"p":"a","s":9223372036854775808}]})", "bad"},
      {"a list at the top", R"([])", "bad"},
      {"cut off inside an entry", R"({"files":[{"p":"a")", "bad"},
  };
  // Every row is checked, and the trace names the one that failed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(parseCheckList(row.body)), row.want);
  }
}

// A list as long as the senders send it, with every entry kept in order.
TEST(CheckList, AThousandEntriesInOrder) {
  // Entry i has path "d/i" and size i, so both can be checked against the position.
  std::string body = R"({"from":"Windows PC","files":[)";
  // Entries are joined with commas, with none before the first.
  for (int i = 0; i < 1000; ++i) body += (i ? "," : "") + std::string(R"({"p":"d/)") + std::to_string(i) + R"(","s":)" + std::to_string(i) + "}";
  body += "]}";
  auto list = parseCheckList(body);
  // ASSERT stops the test if the list is rejected, before the entries are indexed.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->files.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(list->files[i].p, "d/" + std::to_string(i));
    EXPECT_EQ(list->files[i].s, i);
  }
}

}  // namespace
