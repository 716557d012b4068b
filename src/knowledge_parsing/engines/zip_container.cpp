/*
 * Opens a ZIP file read-only through a descriptor, keeps its entry names in central-directory
 * order, and reads entries as UTF-8 text under two caps: one per entry and one for all entries of
 * a container together. read_text checks the declared size against both caps before decompressing,
 * then counts delivered bytes against that declared size. entry_error_text and read_zip_entry_text
 * turn read failures into messages, and list_numbered_parts orders names by the number
 * parse_unsigned finds between a prefix and a suffix. The container owns the archive handle and
 * discards it when destroyed.
 */
#include "knowledge_parsing/engines/zip_container.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "support/files.h"

namespace knowledge_parsing {
namespace {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ZipContainer::ZipContainer(zip_t* archive) : archive_(archive) {}
// Moving hands the archive handle over and nulls it in the source, so only one destructor discards
// it; the inflated byte count moves with it.
ZipContainer::ZipContainer(ZipContainer&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), names_(std::move(other.names_)), inflated_(other.inflated_) {}
ZipContainer::~ZipContainer() {
  if (archive_) zip_discard(archive_);
}

support::Result<ZipContainer> ZipContainer::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(fmt::format("打开 Office 文档失败: {}", support::os_error_text(errno)));
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  // When zip_fdopen fails the descriptor still belongs to the caller, so it is closed here.
  if (!archive) {
    ::close(fd);
    return support::fail(fmt::format("Office 文档容器损坏: {}", zip_error_text(code)));
  }
  ZipContainer zip(archive);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    // A nameless entry is kept as an empty string so positions in names_ still match entry
    // indexes.
    zip.names_.emplace_back(name ? name : "");
  }
  return zip;
}

std::expected<std::string, ZipContainer::EntryError> ZipContainer::read_text(const std::string& name,
                                                                               uint64_t cap) const {
  zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) return std::unexpected(EntryError{ReadFailure::Missing, zip_strerror(archive_)});
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(EntryError{ReadFailure::Missing, zip_strerror(archive_)});
  // An unknown size counts as 0, so such an entry passes the caps but is refused as soon as it
  // delivers any byte.
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // Tested as the remaining budget: inflated_ only grows by at most what was left, so it never
  // exceeds kOfficeInflatedCap and the subtraction cannot wrap. After 250 MiB read, an entry
  // declaring 7 MiB is refused although it is under 24 MiB.
  if (declared > cap || declared > kOfficeInflatedCap - inflated_)
    return std::unexpected(EntryError{ReadFailure::TooLarge, {}});
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::unexpected(EntryError{ReadFailure::Missing, zip_strerror(archive_)});

  // Never trust the declared size alone: reading stops one byte past it.
  std::string out;
  out.reserve(static_cast<size_t>(declared));
  char buffer[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      std::string detail = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(EntryError{ReadFailure::Unreadable, detail});
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so at most one 64 KiB chunk past the declared size is held before
    // the entry is refused.
    if (out.size() > declared) {
      zip_fclose(file);
      return std::unexpected(EntryError{ReadFailure::Unreadable, "entry is longer than its declared size"});
    }
  }
  zip_fclose(file);
  // Counted before the UTF-8 check, so an entry refused as invalid text still uses up the
  // container's budget.
  inflated_ += out.size();
  if (!support::is_valid_utf8(out))
    return std::unexpected(EntryError{ReadFailure::Unreadable, "stream did not contain valid UTF-8"});
  return out;
}

std::string entry_error_text(const std::string& name, const ZipContainer::EntryError& error) {
  switch (error.kind) {
    case ZipContainer::ReadFailure::Missing:
      return fmt::format("文档缺少 {}: {}", name, error.detail);
    case ZipContainer::ReadFailure::TooLarge:
      return fmt::format("{} 内容过大，已停止解析", name);
    case ZipContainer::ReadFailure::Unreadable:
      break;
  }
  // Unreadable and any other kind end here with the general message.
  return fmt::format("读取 {} 失败: {}", name, error.detail);
}

support::Result<std::string> read_zip_entry_text(const ZipContainer& zip, const std::string& name) {
  auto text = zip.read_text(name, kOfficeEntryCap);
  if (!text) return support::fail(entry_error_text(name, text.error()));
  return std::move(*text);
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone '+' is empty after the prefix and gives nothing, as do "" and "-7"; "+7" gives 7.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether value*10+digit would pass the maximum, so a 21-digit string
    // returns nothing instead of wrapping.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> list_numbered_parts(const ZipContainer& zip, std::string_view prefix,
                                             std::string_view suffix) {
  std::vector<std::pair<uint64_t, std::string>> parts;
  for (const auto& name : zip.names()) {
    std::string_view n = name;
    // The length test keeps prefix and suffix from overlapping; with prefix "ppt/slides/slide",
    // "ppt/slides/slide12.xml" yields the middle "12".
    if (n.size() < prefix.size() + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
    std::string_view middle = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    parts.emplace_back(parse_unsigned(middle).value_or(std::numeric_limits<uint64_t>::max()), name);
  }
  // Stable, so equal keys keep directory order: "slide02" and "slide2" both have key 2.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& p : parts) out.push_back(std::move(p.second));
  return out;
}

}  // namespace knowledge_parsing
