#pragma once
// Real prose found on this machine, for the timing programs: the plain-text
// documentation and licence texts of the installed packages, one document per
// file, split into paragraphs. Read in path order, so a run is repeatable on
// one machine.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"

namespace bench_text {

struct Document {
  std::string name;
  std::vector<std::string> paragraphs;
  size_t bytes = 0;
};

// At most `bytes`, cut at the start of a character.
inline std::string cut_utf8(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  text.resize(bytes);
  return text;
}

inline std::vector<std::string> split_paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (current.size() >= 40) out.push_back(cut_utf8(current, 2000));
    current.clear();
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = support::trim_unicode(std::string_view(text).substr(start, end - start));
    if (line.empty()) {
      flush();
    } else {
      if (!current.empty()) current += ' ';
      current += line;
    }
    start = end + 1;
  }
  flush();
  return out;
}

// Documents of at least `min_bytes` of paragraphs each, until `total_bytes`
// are gathered or the machine has no more.
inline std::vector<Document> machine_documents(size_t total_bytes, size_t min_bytes) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const char* root : {"/usr/share/doc", "/usr/share/common-licenses"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      auto ext = it->path().extension().string();
      if (ext == ".gz" || ext == ".html" || ext == ".png" || ext == ".svg" || ext == ".pdf") continue;
      auto size = it->file_size(ec);
      if (!ec && size >= min_bytes && size <= (1u << 20)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Document> out;
  size_t gathered = 0;
  for (const auto& path : files) {
    if (gathered >= total_bytes) break;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find('\0') != std::string::npos || !support::is_valid_utf8(text)) continue;
    Document doc{path.string(), split_paragraphs(text), 0};
    for (const auto& p : doc.paragraphs) doc.bytes += p.size();
    if (doc.bytes < min_bytes) continue;
    gathered += doc.bytes;
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace bench_text
