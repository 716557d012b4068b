#include "support/tar_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/threads.h"

namespace support {
namespace fs = std::filesystem;

namespace {

// Entry names are relative; "./" prefixes are dropped. Returns none for a
// name that is absolute or climbs with "..".
std::optional<std::vector<std::string>> relative_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Does a link placed at `entry` (parts of its own name) pointing to `target`
// stay inside the folder? ".." may only open the target: climbing after a
// named folder is refused, since that folder may itself be a link
// ("d/esc -> up/../.." with "d/up -> ..") and the climb would then start
// from wherever it leads.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(entry.size()) - 1;  // the link's own folder
  bool named = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unknown archive error");
}

// Entry names are written relative to the working folder, which is `dest`.
Status unpack_entries(archive* in, archive* out) {
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_error(in));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = relative_parts(name);
    if (!parts) return fail(fmt::format("the archive holds an entry outside the target folder: {}", name));
    if (parts->empty()) continue;  // the root folder itself

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      auto target = relative_parts(hardlink);
      if (!target || target->empty())
        return fail(fmt::format("the archive holds an entry outside the target folder: {}", name));
      archive_entry_set_hardlink(entry, join(*target).c_str());
    } else {
      auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(*parts, target))
          return fail(fmt::format("the archive holds a link that leads outside the target folder: {}", name));
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(fmt::format("the archive holds an entry of an unsupported kind: {}", name));
      }
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, join(*parts).c_str());

    if (archive_write_header(out, entry) < ARCHIVE_WARN) return fail(archive_error(out));
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return fail(archive_error(out));
      }
      if (rc != ARCHIVE_EOF) return fail(archive_error(in));
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return fail(archive_error(out));
  }
  if (archive_write_close(out) < ARCHIVE_WARN) return fail(archive_error(out));
  return {};
}

}  // namespace

Status unpack_tar_gz(const ArchiveOpener& open, const fs::path& dest) {
  // The secure-extraction checks work on relative names, so the unpacking
  // runs on a thread of its own with a private working folder (CLONE_FS):
  // the rest of the process keeps its own.
  Status status;
  auto worker = try_start_thread([&] {
    if (::unshare(CLONE_FS) != 0 || ::chdir(dest.c_str()) != 0) {
      status = fail(os_error_text(errno));
      return;
    }
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (open(in) != ARCHIVE_OK) {
      status = fail(archive_error(in));
    } else {
      status = unpack_entries(in, out);
    }
    archive_read_free(in);
    archive_write_free(out);
  }, [&status](const std::exception_ptr& error) { status = fail(failure_text(error)); });
  if (!worker) return fail("no thread could be started to unpack the archive");
  worker->join();
  return status;
}

Status unpack_tar_gz(std::string_view tarball, const fs::path& dest) {
  if (::mkdir(dest.c_str(), 0755) != 0)
    return fail(fmt::format("cannot create {}: {}", dest.string(), os_error_text(errno)));
  auto status = unpack_tar_gz(
      [tarball](archive* in) { return archive_read_open_memory(in, tarball.data(), tarball.size()); }, dest);
  if (!status) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return status;
}

}  // namespace support
