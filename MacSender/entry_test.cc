#include "MacSender/entry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mac {
namespace {

// Asking for help prints the usage and ends with 0, whatever else is asked, and never opens the
// window; no other mode prints it.
TEST(Entry, HelpPrintsTheUsageInsteadOfAnythingElse) {
  struct Row {
    std::vector<std::string> args;
    bool usage;
  };
  const Row rows[] = {
      {{"pelorin-for-mac", "--help"}, true},
      {{"pelorin-for-mac", "-h"}, true},
      {{"pelorin-for-mac", "--folder", "/nowhere", "--to", "10.0.0.1:8765/123456", "--help"}, true},
      {{"pelorin-for-mac", "--where-from", "--help"}, true},
      {{"pelorin-for-mac", "--check-address", "10.0.0.1"}, false},
  };
  EntryEnv env;
  for (const auto& row : rows) {
    std::ostringstream out;
    auto code = Entry::main(row.args, env, out);
    SCOPED_TRACE(row.args.back());
    ASSERT_TRUE(code.has_value()) << "the window would open";
    EXPECT_EQ(*code, 0);
    bool usage = out.str().starts_with("Usage: pelorin-for-mac");
    EXPECT_EQ(usage, row.usage) << out.str();
    if (row.usage) {
      for (const char* opt : {"--folder", "--to", "--check-address", "--name", "--where-from", "--help"})
        EXPECT_NE(out.str().find(opt), std::string::npos) << opt;
    }
  }
  std::ostringstream none;
  EXPECT_FALSE(Entry::main({"pelorin-for-mac"}, env, none).has_value());
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace mac
