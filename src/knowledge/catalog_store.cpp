#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "knowledge/catalog_format.h"
#include "knowledge/chunk_cache.h"
#include "knowledge/legacy_migration.h"
#include "knowledge/store.h"
#include "knowledge/store_lock.h"
#include "support/clock.h"
#include "support/files.h"

namespace knowledge {
namespace {

constexpr const char* kCatalogFile = "catalog.json";
constexpr const char* kCatalogTempFile = "catalog.json.tmp";
constexpr const char* kLegacyIndexFile = "index.json";

// Serialises loads, so an upgrade or migration (which saves) runs once even
// when two loads start together. A load that ended by an exception leaves
// the lock unusable, as a half-done migration may lie on disk.
std::mutex catalog_mutex;
bool catalog_lock_broken = false;

class CatalogLock {
 public:
  CatalogLock() : lock_(catalog_mutex), exceptions_(std::uncaught_exceptions()) {}
  ~CatalogLock() {
    if (std::uncaught_exceptions() > exceptions_) catalog_lock_broken = true;
  }
  bool broken() const { return catalog_lock_broken; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// A symbolic link counts when its target exists.
bool exists_at(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The catalog as it is on disk; none when it needs an upgrade or a migration
// written first and `may_write` is false.
std::optional<support::Result<Catalog>> load_existing(const KnowledgeStore& store, const std::filesystem::path& path,
                                                      bool may_write) {
  auto text = support::read_file(path);
  if (!text) return support::fail(fmt::format("读取知识库目录失败: {}", text.error()));
  auto catalog = parse_catalog(*text);
  if (!catalog) return support::fail(fmt::format("知识库目录损坏: {}", catalog.error()));
  // Versions 0 to 2 differ only in the number; later ones are kept as they are.
  if (catalog->version < kCatalogVersion) {
    if (!may_write) return std::nullopt;
    catalog->version = kCatalogVersion;
    if (auto saved = save_catalog(store, *catalog); !saved) return support::fail(saved.error());
  }
  return catalog;
}

std::optional<support::Result<Catalog>> migrate_legacy(const KnowledgeStore& store, const std::filesystem::path& path,
                                                       bool may_write) {
  auto text = support::read_file(path);
  if (!text) return support::fail(fmt::format("读取旧知识库索引失败: {}", text.error()));
  auto documents = parse_legacy_index(*text);
  if (!documents) return support::fail(fmt::format("旧知识库索引损坏: {}", documents.error()));
  if (documents->empty()) return Catalog{};
  if (!may_write) return std::nullopt;
  Catalog catalog = migrate_legacy_index(*documents, format_record_id(), support::unix_now_secs());
  if (auto saved = save_catalog(store, catalog); !saved) return support::fail(saved.error());
  return catalog;
}

std::optional<support::Result<Catalog>> read_catalog(const KnowledgeStore& store, bool may_write) {
  auto catalog_path = store.root() / kCatalogFile;
  if (exists_at(catalog_path)) return load_existing(store, catalog_path, may_write);
  auto legacy_path = store.root() / kLegacyIndexFile;
  if (exists_at(legacy_path)) return migrate_legacy(store, legacy_path, may_write);
  return Catalog{};
}

}  // namespace

support::Result<Catalog> load_catalog(const KnowledgeStore& store) {
  {
    CatalogLock lock;
    if (lock.broken()) return support::fail("知识库初始化异常，请重启客户端");
    if (auto loaded = read_catalog(store, holds_store_lock(store))) return std::move(*loaded);
  }
  // An upgrade or a migration writes the store: under the store's lock, taken
  // before the load lock, and read again under both.
  auto writing = TRY(lock_store_for_writing(store));
  CatalogLock lock;
  if (lock.broken()) return support::fail("知识库初始化异常，请重启客户端");
  return std::move(*read_catalog(store, true));
}

void remove_stale_catalog_temp(const KnowledgeStore& store) {
  CatalogLock lock;
  auto folder = support::open_folder_beneath(store.root(), "", false);
  if (folder) ::unlinkat(folder->get(), kCatalogTempFile, 0);
}

support::Status save_catalog(const KnowledgeStore& store, const Catalog& catalog) {
  auto text = catalog_file_text(catalog);
  if (!text) return support::fail(fmt::format("序列化知识库目录失败: {}", text.error()));
  auto folder = support::open_folder_beneath(store.root(), "", false);
  if (!folder) return support::fail(fmt::format("保存知识库目录失败: {}", folder.error()));
  // Held already by the job that changed the catalog.
  auto writing = TRY(lock_store_for_writing(store));
  auto staged = support::StagedFile::create(folder->get(), kCatalogTempFile, 0666);
  auto written = staged ? staged->write_and_close(*text) : support::fail(staged.error());
  if (!written) return support::fail(fmt::format("保存知识库目录失败: {}", written.error()));
  // The search index follows the catalog: made before it is put in place,
  // in place right after.
  auto& cache = store.chunk_cache();
  auto index = cache.prepare_catalog_save(store, catalog);
  auto committed = staged->commit(kCatalogFile);
  cache.note_catalog_saved(store, catalog, std::move(index), committed.has_value());
  if (!committed) return support::fail(fmt::format("提交知识库目录失败: {}", committed.error()));
  return {};
}

}  // namespace knowledge
