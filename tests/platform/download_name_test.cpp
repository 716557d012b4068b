/*
 * Checks how a suggested download name becomes a saved one: only the last path component is kept,
 * leading dots and spaces, trailing spaces and control characters are dropped, an empty result
 * becomes download, long names are cut in bytes, and a counter goes before the extension for
 * repeats.
 */
#include "platform/api/download_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DownloadName, KeepsOnlyAVisibleNameOfItsOwn) {
  struct Case {
    std::string suggested;
    std::string saved;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"年度报告.pdf", "年度报告.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\startup.bat", "startup.bat"},
      {".bash_profile", "bash_profile"},
      {"...", "download"},
      {" . hidden", "hidden"},
      {"name.txt  ", "name.txt"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"dir/", "download"},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::download_file_name(c.suggested), c.saved) << c.suggested;
}

TEST(DownloadName, ALongNameIsCutBeforeItsExtensionAndNeverInsideACharacter) {
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "报";  // three bytes each
  // Three hundred bytes of stem plus .pdf runs over the limit, so the stem shrinks while .pdf
  // stays.
  std::string saved = platform::download_file_name(stem + ".pdf");
  EXPECT_LE(saved.size(), platform::kMaxDownloadNameBytes);
  EXPECT_TRUE(saved.ends_with("报.pdf")) << saved;
  // With the four bytes of .pdf set aside, what is left must be whole three-byte characters.
  EXPECT_EQ((saved.size() - 4) % 3, 0u) << saved;

  // An "extension" as long as a name is not kept whole.
  std::string odd = "a." + std::string(300, 'x');
  EXPECT_EQ(platform::download_file_name(odd).size(), platform::kMaxDownloadNameBytes);
}

TEST(DownloadName, NumberedNamesGoBeforeTheExtension) {
  struct Case {
    const char* name;
    int n;
    const char* numbered;
  };
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},
      {".profile", 1, ".profile (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::numbered_file_name(c.name, c.n), c.numbered) << c.name << c.n;
}

}  // namespace
