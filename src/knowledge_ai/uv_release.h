#pragma once
// The uv release archive the OCR runtime installer fetches: where it lives,
// the digest it must have, and fetching and unpacking it.
#include <filesystem>
#include <string>

#include "support/result.h"

namespace knowledge_ai {

inline constexpr std::string_view kUvVersion = "0.12.3";
inline constexpr uint64_t kUvArchiveMaxBytes = 80ull * 1024 * 1024;

struct UvArchiveSource {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters; empty: none known
};

// "uv-{triple}.tar.gz" for the machine this program was built for.
std::string uv_archive_name();

// The release address and digest; TAVO_UV_ARCHIVE_URL and
// TAVO_UV_ARCHIVE_SHA256 override them.
UvArchiveSource uv_archive_source();

// Downloads the archive, checks its size and digest, unpacks it into
// tools/unpack and installs its "uv" program as tools/uv (mode 0755).
[[nodiscard]] support::Status install_uv(const std::filesystem::path& tools_dir, const UvArchiveSource& source);

std::string sha256_hex(std::string_view bytes);

}  // namespace knowledge_ai
