/*
 * Table-driven test of replaceAll: each row edits its own text in place and is compared with the
 * expected result, covering absent, adjacent, self-containing and empty inputs.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplaceAll, ReplacesEveryPlaceholderOnce) {
  struct Row {
    const char* name;
    std::string text, from, to, want;
  } rows[] = {
      {"every occurrence", "{{V}} and {{V}}", "{{V}}", "1.2", "1.2 and 1.2"},
      {"none there", "plain page", "{{V}}", "x", "plain page"},
      {"to empty", "a{{X}}b", "{{X}}", "", "ab"},
      {"to holding from is not replaced again", "{{X}}", "{{X}}", "[{{X}}]", "[{{X}}]"},
      {"adjacent", "{{X}}{{X}}", "{{X}}", "ab", "abab"},
      {"empty from leaves the text", "abc", "", "x", "abc"},
      {"empty text", "", "{{X}}", "x", ""},
  };
  for (auto& row : rows) {
    // Every row shares one EXPECT line, so the trace labels any failure with that row's name.
    SCOPED_TRACE(row.name);
    replaceAll(row.text, row.from, row.to);
    EXPECT_EQ(row.text, row.want);
  }
}

}  // namespace
