/*
 * Tests cleanPrompt and folderDialogScript. cleanPrompt must remove straight and typographic
 * quotation marks and leave other text alone, and the generated script must hold the prompt as
 * exactly one single-quoted literal.
 */
#include "common/platform/desktop.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPrompt, RemovesEveryQuotationMark) {
  struct Row {
    const char* prompt;
    const char* cleaned;
  } rows[] = {
      {"Choose where Pelorin saves your photos (for example your external hard drive)",
       "Choose where Pelorin saves your photos (for example your external hard drive)"},
      {"Choose Ann's drive", "Choose Anns drive"},
      {"Say \"cheese\"", "Say cheese"},
      {"'; Remove-Item C:\\ -Recurse; '", "; Remove-Item C:\\ -Recurse; "},
      // PowerShell ends single-quoted text at the typographic marks too.
      {"Ann\u2019s \u201Cphotos\u201D \u2018here\u2018 \u201Ethere\u201D", "Anns photos here there"},
      {"写真 📷 — Fotos", "写真 📷 — Fotos"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prompt);
    EXPECT_EQ(platform::cleanPrompt(row.prompt), row.cleaned);
  }
}

TEST(FolderDialogScript, HoldsThePromptAsOneQuotedText) {
  std::string script = platform::folderDialogScript("It's 'here'; Remove-Item C:\\");
  const std::string open = "$dialog.Description = '";
  size_t start = script.find(open);
  ASSERT_NE(start, std::string::npos) << script;
  start += open.size();
  // The prompt's own quotes are gone, so the next ' after the opening one must be the closing
  // quote.
  size_t end = script.find('\'', start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(script.substr(start, end - start), "Its here; Remove-Item C:\\");
  EXPECT_EQ(script.substr(end, 3), "'; ");
  EXPECT_NE(script.find("FolderBrowserDialog"), std::string::npos);
  EXPECT_NE(script.find("$dialog.ShowNewFolderButton = $true"), std::string::npos);
}

}  // namespace
