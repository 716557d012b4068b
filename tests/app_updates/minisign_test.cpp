/*
 * Tests minisign signature checking with keys and signature files made in memory by TestKey and,
 * where the minisign tool is installed, with files the tool writes itself. One table drives both
 * verify_minisign on the whole message and verify_minisign_stream fed three bytes at a time, and
 * both must give the same verdict. On success the result is the trusted comment text. Forged cases
 * decode a signature line, change its bytes and put it back with with_line.
 */
#include "app_updates/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_updates/update_fixtures.h"
#include "config/updater.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace app_updates {
namespace {

using update_testing::TestKey;
using update_testing::to_base64;

const std::string kMessage = "package bytes \x01\x02\x03 and more";

// Replaces one line (0-based) of a signature file.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  // Splits a newline-terminated file into lines without their '\n', replaces one, and joins them
  // with '\n' after each, so the trailing newline is kept. lines.at throws if index is past the
  // last line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesOrRefusesSignatures) {
  TestKey key;
  TestKey other;
  // parse_minisign_public_key takes the whole two-line public key file.
  auto pub = parse_minisign_public_key(key.public_file());
  ASSERT_TRUE(pub.has_value()) << pub.error();

  // The last argument picks the prehashed form (tag ED) or the legacy form (tag Ed).
  std::string good = key.sign(kMessage, "version:1.0.0", true);
  std::string good_legacy = key.sign(kMessage, "version:1.0.0", false);

  // Same trusted comment text, but the global signature is of the original.
  std::string forged_comment = with_line(good, 2, "trusted comment: version:9.9.9");

  // A valid signature made by the other key, relabelled with our key id.
  std::string other_sig = other.sign(kMessage, "version:1.0.0", true);
  // The 100 characters after the first newline are the whole base64 signature line: 2 tag bytes, 8
  // key id bytes and 64 signature bytes make 74 bytes, which encode to 100 characters.
  auto other_lines_raw = decode_base64(other_sig.substr(other_sig.find('\n') + 1, 100));
  ASSERT_TRUE(other_lines_raw.has_value());
  std::string relabelled = *other_lines_raw;
  // Bytes 2 to 9 hold the key id, so this keeps the other key's signature but claims our key id.
  // Verification must then fail on the signature itself.
  relabelled.replace(2, 8, reinterpret_cast<const char*>(key.key_id.data()), 8);
  std::string other_as_ours = with_line(other_sig, 1, to_base64(relabelled));

  // Our own signature with another key id.
  auto own_raw = decode_base64(good.substr(good.find('\n') + 1, 100));
  ASSERT_TRUE(own_raw.has_value());
  std::string wrong_id = *own_raw;
  // Flips the low bit of the first key id byte while keeping our own signature, so the mismatch
  // shows up as another key.
  wrong_id[2] = static_cast<char>(wrong_id[2] ^ 0x01);

  std::string tampered = kMessage;
  // Flips one bit of the fourth message byte.
  tampered[3] = static_cast<char>(tampered[3] ^ 0x20);

  // For the missing global signature case, rfind starts before the final newline, so it finds the
  // end of the trusted comment line and the cut drops only the last line.
  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"good prehashed", good, kMessage, true, ""},
      {"good legacy", good_legacy, kMessage, true, ""},
      {"crlf line ends", with_line(good, 0, "untrusted comment: x\r"), kMessage, true, ""},
      {"tampered byte", good, tampered, false, "does not match"},
      {"tampered byte, legacy", good_legacy, tampered, false, "does not match"},
      {"tampered trusted comment", forged_comment, kMessage, false, "trusted comment does not verify"},
      {"other key", other_sig, kMessage, false, "another key"},
      {"other key under our key id", other_as_ours, kMessage, false, "does not match"},
      {"wrong key id", with_line(good, 1, to_base64(wrong_id)), kMessage, false, "another key"},
      {"bad base64", with_line(good, 1, "not*base64!"), kMessage, false, "invalid signature"},
      {"bad base64 in global signature", with_line(good, 3, "%%%%"), kMessage, false, "invalid signature"},
      {"missing global signature", good.substr(0, good.rfind('\n', good.size() - 2) + 1), kMessage, false,
       "invalid signature"},
      {"missing untrusted comment", good.substr(good.find('\n') + 1), kMessage, false, "invalid signature"},
      {"empty", "", kMessage, false, "invalid signature"},
      {"unknown algorithm", with_line(good, 1, to_base64("Xx" + own_raw->substr(2))), kMessage, false,
       "unknown signature algorithm"},
  };
  for (const auto& c : cases) {
    // Whole, and streamed in small pieces: the same verdict.
    size_t at = 0;
    // Each call copies at most 3 bytes, never more than the buffer holds, and returns 0 once at
    // reaches the end of the message, which ends the stream.
    auto pieces = [&](std::span<char> buffer) -> support::Result<size_t> {
      size_t n = std::min<size_t>({3, buffer.size(), c.message.size() - at});
      c.message.copy(buffer.data(), n, at);
      at += n;
      return n;
    };
    // Both results are checked against the same case, so the whole-message and streamed paths must
    // agree.
    for (auto result : {verify_minisign(*pub, c.signature, c.message),
                        verify_minisign_stream(*pub, c.signature, pieces)}) {
      EXPECT_EQ(result.has_value(), c.ok) << c.name;
      if (c.ok && result) {
        EXPECT_EQ(*result, "version:1.0.0") << c.name;
      }
      if (!c.ok && !result) {
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
      }
    }
  }
}

// Signatures and keys made by the minisign tool itself, in both forms.
TEST(Minisign, AcceptsTheToolsOwnFiles) {
  // The test is skipped rather than failed when the tool is not on PATH.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  testing_support::TempDir dir;
  auto path = [&](const char* name) { return (dir / name).string(); };
  { std::ofstream(path("pkg")) << kMessage; }
  // -G makes a key pair, and -W leaves the secret key without a password so signing needs no
  // prompt.
  ASSERT_EQ(std::system(("minisign -G -W -p " + path("k.pub") + " -s " + path("k.key") + " >/dev/null").c_str()), 0);
  // Default signing gives the prehashed form, and -t sets the trusted comment the verifier must
  // return.
  ASSERT_EQ(std::system(("minisign -S -s " + path("k.key") + " -m " + path("pkg") + " -x " + path("p.sig") +
                         " -t 'file:pkg version:2.0.0' >/dev/null")
                            .c_str()),
            0);
  // -l makes the legacy form of the same signature.
  ASSERT_EQ(std::system(("minisign -S -l -s " + path("k.key") + " -m " + path("pkg") + " -x " + path("l.sig") +
                         " -t 'version:2.0.0' >/dev/null")
                            .c_str()),
            0);
  auto pub_file = support::read_file(dir / "k.pub");
  ASSERT_TRUE(pub_file.has_value());
  // decode_minisign_public_key takes the whole public key file encoded once more as a single
  // base64 string, the same form TestKey::public_base64 makes.
  auto key = decode_minisign_public_key(to_base64(*pub_file));
  ASSERT_TRUE(key.has_value()) << key.error();

  auto prehashed = verify_minisign(*key, *support::read_file(dir / "p.sig"), kMessage);
  ASSERT_TRUE(prehashed.has_value()) << prehashed.error();
  EXPECT_EQ(*prehashed, "file:pkg version:2.0.0");
  auto legacy = verify_minisign(*key, *support::read_file(dir / "l.sig"), kMessage);
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  // The same signature must fail over the message with one byte added.
  EXPECT_FALSE(verify_minisign(*key, *support::read_file(dir / "p.sig"), kMessage + "x").has_value());
}

TEST(Minisign, ReadsPublicKeys) {
  auto builtin = config::updater_settings();
  EXPECT_EQ(builtin.public_key.size(), 152u);
  // The built-in key from the updater settings must decode.
  EXPECT_TRUE(decode_minisign_public_key(builtin.public_key).has_value());

  TestKey key;
  std::string file = key.public_file();
  EXPECT_TRUE(parse_minisign_public_key(file).has_value());
  // Drops the untrusted comment line.
  EXPECT_FALSE(parse_minisign_public_key(file.substr(file.find('\n') + 1)).has_value());  // no comment line
  EXPECT_FALSE(parse_minisign_public_key(file + "extra\n").has_value());
  EXPECT_FALSE(decode_minisign_public_key("@@@").has_value());
  // A signature-line-sized blob is not a key.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\n" + to_base64(std::string(74, 'E')) + "\n").has_value());
}

}  // namespace
}  // namespace app_updates
