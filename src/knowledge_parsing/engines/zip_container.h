#pragma once
// An Office file opened as a ZIP container: entry names in central-directory
// order, lookup by full name, declared sizes and capped reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

typedef struct zip zip_t;

namespace knowledge_parsing {

// Entries that declare more are refused before anything is decompressed.
inline constexpr uint64_t kOfficeEntryCap = 24ull * 1024 * 1024;
// All entries read from one container together: many entries under the
// per-entry cap must not add up to more than a small file may cost.
inline constexpr uint64_t kOfficeInflatedCap = 256ull * 1024 * 1024;

class ZipContainer {
 public:
  // "打开 Office 文档失败: {}" or "Office 文档容器损坏: {}".
  [[nodiscard]] static support::Result<ZipContainer> open(const std::filesystem::path& path);
  ZipContainer(ZipContainer&& other) noexcept;
  ZipContainer& operator=(ZipContainer&&) = delete;
  ~ZipContainer();

  const std::vector<std::string>& names() const { return names_; }

  enum class ReadFailure { Missing, TooLarge, Unreadable };
  struct EntryError {
    ReadFailure kind;
    std::string detail;
  };
  // The entry's bytes as UTF-8 text. An entry that declares more than `cap`
  // bytes, or more than is left of kOfficeInflatedCap for this container, is
  // refused as TooLarge; one that delivers more than it declared is refused.
  [[nodiscard]] std::expected<std::string, EntryError> read_text(const std::string& name, uint64_t cap) const;

 private:
  explicit ZipContainer(zip_t* archive);
  zip_t* archive_;
  std::vector<std::string> names_;
  mutable uint64_t inflated_ = 0;  // bytes read from all entries so far
};

// The Office texts for a failed read of a required entry.
std::string entry_error_text(const std::string& name, const ZipContainer::EntryError& error);

// The entry's content under the Office cap, or its error text.
[[nodiscard]] support::Result<std::string> read_zip_entry_text(const ZipContainer& zip, const std::string& name);

// Entry names between prefix and suffix, ordered by the number in between;
// names without a valid number come last, ties keep directory order.
std::vector<std::string> list_numbered_parts(const ZipContainer& zip, std::string_view prefix,
                                             std::string_view suffix = ".xml");

// An optional '+', then one or more ASCII digits, with no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace knowledge_parsing
