#include "app_updates/installer.h"

#include "platform/api/executable.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/random.h"

namespace app_updates {
namespace fs = std::filesystem;

namespace {

std::mutex g_tree_mutex;
std::optional<fs::path> g_tree_for_testing;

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
// stay inside the folder?
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(entry.size()) - 1;  // the link's own folder
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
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
support::Status unpack_entries(archive* in, archive* out) {
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return support::fail(archive_error(in));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = relative_parts(name);
    if (!parts) return support::fail(fmt::format("the package holds an entry outside the install folder: {}", name));
    if (parts->empty()) continue;  // the root folder itself

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      auto target = relative_parts(hardlink);
      if (!target || target->empty())
        return support::fail(fmt::format("the package holds an entry outside the install folder: {}", name));
      archive_entry_set_hardlink(entry, join(*target).c_str());
    } else {
      auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(*parts, target))
          return support::fail(fmt::format("the package holds a link that leads outside the install folder: {}", name));
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return support::fail(fmt::format("the package holds an entry of an unsupported kind: {}", name));
      }
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, join(*parts).c_str());

    if (archive_write_header(out, entry) < ARCHIVE_WARN) return support::fail(archive_error(out));
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return support::fail(archive_error(out));
      }
      if (rc != ARCHIVE_EOF) return support::fail(archive_error(in));
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return support::fail(archive_error(out));
  }
  if (archive_write_close(out) < ARCHIVE_WARN) return support::fail(archive_error(out));
  return {};
}

std::string random_suffix() {
  unsigned char bytes[6];
  support::random_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

support::Result<fs::path> current_install_tree() {
  {
    std::lock_guard lock(g_tree_mutex);
    if (g_tree_for_testing) return *g_tree_for_testing;
  }
  const fs::path& exe = platform::executable_path();
  if (exe.empty()) return support::fail("cannot find the running program");
  return exe.parent_path().parent_path();
}

void set_install_tree_for_testing(std::optional<fs::path> tree) {
  std::lock_guard lock(g_tree_mutex);
  g_tree_for_testing = std::move(tree);
}

support::Status unpack_package(std::string_view tarball, const fs::path& dest) {
  if (::mkdir(dest.c_str(), 0755) != 0)
    return support::fail(fmt::format("cannot create {}: {}", dest.string(), support::os_error_text(errno)));
  // The secure-extraction checks work on relative names, so the unpacking
  // runs on a thread of its own with a private working folder (CLONE_FS):
  // the rest of the process keeps its own.
  support::Status status;
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::chdir(dest.c_str()) != 0) {
      status = support::fail(support::os_error_text(errno));
      return;
    }
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_memory(in, tarball.data(), tarball.size()) != ARCHIVE_OK) {
      status = support::fail(archive_error(in));
    } else {
      status = unpack_entries(in, out);
    }
    archive_read_free(in);
    archive_write_free(out);
  });
  worker.join();
  if (!status) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    return support::fail(fmt::format("cannot unpack the update package: {}", status.error()));
  }
  return {};
}

support::Status install_package(std::string_view tarball, const fs::path& tree_in, const InstallOptions& options) {
  auto rename_fn = options.rename_fn ? options.rename_fn : [](const char* a, const char* b) { return ::rename(a, b); };
  fs::path tree = tree_in.lexically_normal();
  if (!tree.has_filename()) tree = tree.parent_path();
  struct stat st{};
  if (::stat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return support::fail(fmt::format("the install folder {} is missing", tree.string()));

  // A build folder has the install tree's shape; replacing it would throw
  // away the developer's build.
  if (::access((tree / "CMakeCache.txt").c_str(), F_OK) == 0)
    return support::fail(fmt::format("{} is a build folder, not an install tree", tree.string()));

  std::string suffix = random_suffix();
  fs::path staging = tree.parent_path() / (tree.filename().string() + ".update-" + suffix);
  fs::path backup = tree.parent_path() / (tree.filename().string() + ".previous-" + suffix);
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };

  TRY(unpack_package(tarball, staging));

  fs::path exe = staging / "bin" / "tavo-rizo";
  struct stat exe_st{};
  if (::lstat(exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode) || (exe_st.st_mode & S_IXUSR) == 0) {
    drop_staging();
    return support::fail("the update package has no executable bin/tavo-rizo");
  }

  if (rename_fn(tree.c_str(), backup.c_str()) != 0) {
    int err = errno;
    drop_staging();
    return support::fail(fmt::format("cannot move the current installation aside: {}", support::os_error_text(err)));
  }
  if (rename_fn(staging.c_str(), tree.c_str()) != 0) {
    int err = errno;
    std::string text = fmt::format("cannot move the new installation into place: {}", support::os_error_text(err));
    if (::rename(backup.c_str(), tree.c_str()) != 0) {
      // Leave both folders for the user; say where the old one is.
      text += fmt::format("; the previous installation was left at {}: {}", backup.string(),
                          support::os_error_text(errno));
    } else {
      drop_staging();
    }
    return support::fail(text);
  }
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (ec) std::fprintf(stderr, "[update] previous installation not removed: %s\n", ec.message().c_str());
  return {};
}

}  // namespace app_updates
