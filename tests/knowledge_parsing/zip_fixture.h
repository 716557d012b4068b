/*
 * Helpers for Office test fixtures. One writes a ZIP file to disk from ordered name/content pairs
 * using libzip, replacing any existing file. The other wraps a WordprocessingML body in a minimal
 * document element. Both signal failure by throwing std::runtime_error.
 */
#pragma once
// Writes small ZIP containers for the Office tests.
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // libzip reads the buffer at close time, so it must outlive the loop.
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    // The final argument 1 hands the malloc'd copy to libzip, which frees it. The loop therefore
    // never frees it.
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
  }
  // libzip writes the entries only here. A failure in compression or I/O surfaces at this call.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// The body is spliced in as-is with no escaping, so callers pass ready-made XML.
inline std::string docx_body(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

}  // namespace testing_support
