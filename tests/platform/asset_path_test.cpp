/*
 * Checks the rule allowed_asset_path applies to a request: once links and .. are resolved, an
 * existing regular file ending in .pdf in any letter case, directly inside a library's files
 * folder. Also checks the percent decoding and the run-token prefix that name such a file in an
 * address.
 */
#include "platform/api/asset_path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "%PDF-1.4";
}

class AssetPath : public ::testing::Test {
 protected:
  // Builds one library with allowed files and refused neighbours: a nested PDF, one beside the
  // files folder, other extensions, a link to a PDF outside the data folder, and a folder named
  // like a PDF.
  void SetUp() override {
    data_ = tmp_.path() / "com.tavowork.mac";
    libs_ = data_ / "knowledge" / "libraries";
    touch(libs_ / "lib1" / "files" / "a.pdf");
    touch(libs_ / "lib1" / "files" / "notes.txt");
    touch(libs_ / "lib1" / "files" / "deeper" / "b.pdf");
    touch(libs_ / "lib1" / "direct.pdf");
    touch(libs_ / "lib1" / "files" / "0123456789abcdef0123456789abcdef-报告_2024__final_.PDF");
    touch(libs_ / "lib1" / "files" / "mixed.Pdf");
    touch(libs_ / "lib1" / "files" / "notes.PDFX");
    touch(tmp_.path() / "outside" / "secret.pdf");
    // The link's target exists and is a PDF, so only where it resolves to can get it refused.
    fs::create_symlink(tmp_.path() / "outside" / "secret.pdf", libs_ / "lib1" / "files" / "link.pdf");
    fs::create_directories(libs_ / "lib1" / "files" / "dir.pdf");
  }
  testing_support::TempDir tmp_;
  fs::path data_, libs_;
};

TEST_F(AssetPath, ServesOnlyPdfsInALibraryFilesFolder) {
  struct Case {
    std::string requested;
    bool allowed;
  };
  const std::string L = libs_.string();
  const Case cases[] = {
      {L + "/lib1/files/a.pdf", true},
      {L + "/lib1/files/../files/a.pdf", true},             // still lands on the allowed file
      {L + "/lib1/files/../direct.pdf", false},             // ".." up to the library folder
      {L + "/lib1/direct.pdf", false},                      // directly in a library folder
      {L + "/lib1/files/notes.txt", false},                 // other extension
      // The extension in any case: the stored name keeps the user's spelling.
      {L + "/lib1/files/0123456789abcdef0123456789abcdef-报告_2024__final_.PDF", true},
      {L + "/lib1/files/mixed.Pdf", true},
      {L + "/lib1/files/notes.PDFX", false},
      {L + "/lib1/files/deeper/b.pdf", false},              // nested folder
      {L + "/lib1/files/link.pdf", false},                  // symlink leading out
      {L + "/lib1/files/dir.pdf", false},                   // a folder, not a file
      {L + "/lib1/files/missing.pdf", false},               // does not exist
      {L + "/../../outside/secret.pdf", false},             // outside the data folder
      {(tmp_.path() / "outside" / "secret.pdf").string(), false},
      {"lib1/files/a.pdf", false},                          // relative
      {"", false},
  };
  // Only whether a path comes back is compared here; the resolved path itself is checked in the
  // next test.
  for (const auto& c : cases) {
    auto r = platform::allowed_asset_path(data_, c.requested);
    EXPECT_EQ(r.has_value(), c.allowed) << c.requested;
  }
}

TEST_F(AssetPath, FollowsALinkThatStaysInsideTheRule) {
  fs::create_symlink(libs_ / "lib1" / "files" / "a.pdf", libs_ / "lib1" / "files" / "alias.pdf");
  auto r = platform::allowed_asset_path(data_, (libs_ / "lib1" / "files" / "alias.pdf").string());
  // The result is the link's target, not the link: its file name is a.pdf, not alias.pdf.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filename(), "a.pdf");
}

TEST(PercentDecode, DecodesAndRejectsMalformed) {
  EXPECT_EQ(platform::percent_decode("%2Fhome%2Fu%20x%E7%9F%A5.pdf"), "/home/u x\xE7\x9F\xA5.pdf");
  EXPECT_EQ(platform::percent_decode("plain"), "plain");
  // A cut-short escape, a non-hex escape and one that decodes to a NUL byte each give no result.
  EXPECT_FALSE(platform::percent_decode("%2"));
  EXPECT_FALSE(platform::percent_decode("%zz"));
  EXPECT_FALSE(platform::percent_decode("a%00b"));
}

TEST(AssetToken, OnlyAnAddressWithTheRunsTokenNamesAFile) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"/" + token + "/%2Fhome%2Fa.pdf", "%2Fhome%2Fa.pdf"},
      {"/" + token + "/", ""},
      {"/%2Fhome%2Fa.pdf", std::nullopt},
      {"/" + token + "%2Fhome%2Fa.pdf", std::nullopt},
      {"/" + token.substr(1) + "0/%2Fhome%2Fa.pdf", std::nullopt},
      {"/" + token, std::nullopt},
      {"//" + token + "/x", std::nullopt},
      {"", std::nullopt},
  };
  // A match needs one leading slash, the whole token, then a slash; whatever follows, even
  // nothing, comes back undecoded.
  for (const auto& c : cases) {
    auto rest = platform::path_after_token(c.path, token);
    EXPECT_EQ(rest ? std::optional<std::string>(*rest) : std::nullopt, c.rest) << c.path;
  }
  // With an empty token, //x would split into that token and x, yet it is refused.
  EXPECT_FALSE(platform::path_after_token("//x", ""));
  auto a = platform::make_asset_token(), b = platform::make_asset_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
