#pragma once
// The uv release archive the OCR runtime installer fetches: where it lives,
// the digest it must have, and fetching and unpacking it.
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace knowledge_ai {

inline constexpr std::string_view kUvVersion = "0.9.22";
inline constexpr uint64_t kUvArchiveMaxBytes = 80ull * 1024 * 1024;

struct UvArchiveSource {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters; empty: none known
};

// Refused at once where no digest of the archive is known: fetching again
// could never help.
inline constexpr std::string_view kUvUnavailableText = "OCR 组件管理器暂不支持当前系统，无法安装高质量 OCR";

// "uv-{triple}.tar.gz" for the machine this program was built for.
std::string uv_archive_name();

// The release address and digest for the machine; TAVO_UV_ARCHIVE_URL and
// TAVO_UV_ARCHIVE_SHA256 override them.
UvArchiveSource uv_archive_source();
// As above for a target triple ("x86_64-unknown-linux-gnu"); the digest is
// empty for a triple without a known one.
UvArchiveSource uv_archive_source(std::string_view triple);

// Downloads the archive, checks its size and digest, unpacks it into
// tools/unpack and installs its "uv" program as tools/uv (mode 0755).
[[nodiscard]] support::Status install_uv(const std::filesystem::path& tools_dir, const UvArchiveSource& source);

std::string sha256_hex(std::string_view bytes);

}  // namespace knowledge_ai
