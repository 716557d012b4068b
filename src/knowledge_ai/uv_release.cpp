/*
 * Finds, downloads, checks and installs the uv program for the machine this program was built for.
 * uv_archive_source picks the archive address and digest for a target triple, and environment
 * variables can replace either. install_uv then fetches that address into memory under a size cap
 * and compares the bytes' SHA-256 with the digest. Only after a match does it unpack into
 * tools/unpack, copy the first "uv" it finds to tools/uv, make it executable and remove the unpack
 * folder.
 */
#include "knowledge_ai/uv_release.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "support/http_client.h"
#include "support/tar_unpack.h"

namespace knowledge_ai {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleaseHost = "https://github.com";
// Thirty seconds, given as the limit for the whole request.
constexpr long kDownloadTimeoutMs = 30'000;

#if defined(__x86_64__)
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kTargetTriple = "aarch64-unknown-linux-gnu";
#else
// No archive is pinned for this machine: installing is refused.
constexpr std::string_view kTargetTriple = "";
#endif

// The published digest of the release archive for each target; without a
// digest nothing downloaded is ever run.
struct KnownDigest {
  std::string_view triple;
  std::string_view sha256;
};
constexpr KnownDigest kKnownDigests[] = {
    {"x86_64-unknown-linux-gnu", "e170aed70ac0225feee612e855d3a57ae73c61ffb22c7e52c3fd33b87c286508"},
    {"aarch64-unknown-linux-gnu", "2f8716c407d5da21b8a3e8609ed358147216aaab28b96b1d6d7f48e9bcc6254e"},
};

// An empty variable counts as unset, so setting it to "" keeps the built-in value.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

// Digests are compared as text, so a digest override in upper case must be lowered to match the
// output of sha256_hex.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The first regular file named "uv" below the folder, in name order.
std::optional<fs::path> find_uv(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // A folder that cannot be read ends the listing with whatever was gathered; the error is not
  // reported.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Sorting makes the choice independent of directory order: a file at this level wins over any in
  // subfolders, and subfolders are searched in name order.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // symlink_status does not follow links, so a link named uv is never chosen and a linked folder
    // is never entered.
    auto status = fs::symlink_status(entry, ec);
    if (fs::is_regular_file(status) && entry.filename() == "uv") return entry;
  }
  for (const auto& entry : entries) {
    if (fs::is_directory(fs::symlink_status(entry, ec)))
      if (auto found = find_uv(entry)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::string uv_archive_name() { return fmt::format("uv-{}.tar.gz", kTargetTriple); }

UvArchiveSource uv_archive_source(std::string_view triple) {
  std::string digest;
  for (const auto& known : kKnownDigests)
    if (!triple.empty() && known.triple == triple) digest = known.sha256;
  std::string url = fmt::format("{}/astral-sh/uv/releases/download/{}/uv-{}.tar.gz", kReleaseHost, kUvVersion, triple);
  // The digest override is lowered like the built-in digest; the address override is used as
  // given.
  return {env_or("TAVO_UV_ARCHIVE_URL", url), lower(env_or("TAVO_UV_ARCHIVE_SHA256", digest))};
}

UvArchiveSource uv_archive_source() { return uv_archive_source(kTargetTriple); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // Two lower-case hex digits per byte: 32 bytes give the 64 characters install_uv compares
  // against.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

support::Status install_uv(const fs::path& tools, const UvArchiveSource& source) {
  // Nothing is fetched that could not be checked afterwards.
  if (source.sha256.empty()) return support::fail(std::string(kUvUnavailableText));
  // A digest of any other length could never equal the 64 characters of sha256_hex, so it gets the
  // checksum message without a download.
  if (source.sha256.size() != 64) return support::fail("OCR 组件下载校验失败，请重试");
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) return support::fail(fmt::format("创建 OCR 下载器目录失败: {}", support::os_error_text(ec.value())));

  std::string body;
  bool too_large = false;
  support::HttpRequest request;
  request.url = source.url;
  request.follow_redirects = true;
  request.total_timeout_ms = kDownloadTimeoutMs;
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse&) {
    // Returning false stops the transfer as soon as the body would pass 80 MiB, so an oversized
    // archive is never held whole in memory.
    if (body.size() + chunk.size() > kUvArchiveMaxBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = support::http_request(request);
  // Checked before the response result, because stopping the transfer from on_chunk may come back
  // as a request error.
  if (too_large) return support::fail("OCR 组件管理器下载大小异常");
  if (!response) return support::fail(fmt::format("下载 OCR 组件管理器失败: {}", response.error()));
  if (response->status < 200 || response->status >= 300)
    return support::fail(
        fmt::format("下载 OCR 组件管理器失败: HTTP status {} {}", response->status, response->reason));
  if (sha256_hex(body) != source.sha256) return support::fail("OCR 组件下载校验失败，请重试");

  fs::path unpack = tools / "unpack";
  // Clears leftovers from an earlier attempt so find_uv sees only this archive's files; a failure
  // here is ignored.
  fs::remove_all(unpack, ec);
  auto unpacked = support::unpack_tar_gz(body, unpack);
  if (!unpacked) {
    // An error starting with "cannot create " is reported as a folder creation failure, and any
    // other as an unpacking failure.
    if (unpacked.error().starts_with("cannot create ")) return support::fail(fmt::format("创建 OCR 解压目录失败: {}", unpacked.error()));
    return support::fail(fmt::format("解压 OCR 组件管理器失败: {}", unpacked.error()));
  }
  auto uv = find_uv(unpack);
  if (!uv) return support::fail("OCR 组件管理器压缩包不完整");
  fs::path target = tools / "uv";
  // overwrite_existing lets a later install replace an earlier tools/uv.
  fs::copy_file(*uv, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return support::fail(fmt::format("安装 OCR 组件管理器失败: {}", support::os_error_text(ec.value())));
  if (::chmod(target.c_str(), 0755) != 0)
    return support::fail(fmt::format("设置 OCR 组件管理器权限失败: {}", support::os_error_text(errno)));
  // Its error is ignored: by this point the program is installed and executable.
  fs::remove_all(unpack, ec);
  return {};
}

}  // namespace knowledge_ai
