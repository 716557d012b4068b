#include "knowledge/chunk_cache.h"

#include <malloc.h>
#include <unistd.h>

#include <thread>

#include "knowledge/chunk_index.h"
#include "knowledge/chunker.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/store.h"
#include "support/threads.h"

namespace knowledge {
namespace {

std::shared_ptr<const SearchableChunks> make_searchable(std::vector<KnowledgeChunk> chunks) {
  auto out = std::make_shared<SearchableChunks>();
  out->chunks.reserve(chunks.size());
  for (auto& chunk : chunks) {
    out->chunks.push_back(SearchableChunk{.id = std::move(chunk.id),
                                          .page = chunk.page,
                                          .section = std::move(chunk.section),
                                          .text = LoweredText(chunk.text)});
    std::string().swap(chunk.text);
  }
  std::vector<std::string_view> lowered;
  lowered.reserve(out->chunks.size());
  for (const auto& chunk : out->chunks) lowered.push_back(chunk.text.lowered());
  out->filter = ChunkFilter(lowered);
  return out;
}

}  // namespace

size_t SearchableChunks::memory_bytes() const {
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t n = chunks.capacity() * sizeof(SearchableChunk) + filter.memory_bytes();
  for (const auto& c : chunks) n += heap(c.id) + (c.section ? heap(*c.section) : 0) + c.text.memory_bytes();
  return n;
}

std::shared_ptr<ChunkCache> ChunkCache::for_folder(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<ChunkCache>> caches;
  std::lock_guard lock(mutex);
  std::erase_if(caches, [](const auto& item) { return item.second.expired(); });
  auto& slot = caches[root.lexically_normal().string()];
  auto cache = slot.lock();
  if (!cache) {
    cache = std::make_shared<ChunkCache>();
    slot = cache;
  }
  return cache;
}

support::Result<std::shared_ptr<const Catalog>> ChunkCache::catalog(const KnowledgeStore& store) {
  // Looked at before reading: a file replaced meanwhile is only read again.
  auto identity = stat_identity(store.root() / "catalog.json");
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (identity && catalog_ && catalog_->identity == *identity && catalog_->generation == generation_)
      return catalog_->catalog;
    generation = generation_;
  }
  auto catalog = std::make_shared<const Catalog>(TRY(load_catalog(store)));
  std::lock_guard lock(mutex_);
  if (identity && generation == generation_) {
    // Saved by someone else: the files it names may be new as well.
    ++generation_;
    catalog_ = CatalogEntry{.identity = *identity, .generation = generation_, .catalog = catalog};
  }
  retain_locked(*catalog);
  return catalog;
}

void ChunkCache::note_write() {
  std::lock_guard lock(mutex_);
  ++generation_;
  drop_snapshot_locked();
}

void ChunkCache::note_catalog_saved(const Catalog& catalog) {
  std::lock_guard lock(mutex_);
  ++generation_;
  drop_snapshot_locked();
  retain_locked(catalog);
}

void ChunkCache::drop_snapshot_locked() {
  if (snapshot_) {
    earlier_ = std::move(snapshot_);
    earlier_checked_.clear();
  }
  snapshot_.reset();
  snapshot_missed_.reset();
  if (snapshot_path_) ::unlink(snapshot_path_->c_str());
}

void ChunkCache::use_snapshot(std::filesystem::path path, bool background) {
  std::lock_guard lock(mutex_);
  snapshot_path_ = std::move(path);
  background_ = background;
  snapshot_.reset();
  earlier_.reset();
  earlier_checked_.clear();
  snapshot_missed_.reset();
}

std::shared_ptr<const SearchSnapshot> ChunkCache::current_snapshot(const KnowledgeStore& store) {
  auto identity = stat_identity(store.root() / "catalog.json");
  if (!identity) return nullptr;
  std::lock_guard lock(mutex_);
  if (!snapshot_path_) return nullptr;
  if (snapshot_ && snapshot_generation_ == generation_ && snapshot_->catalog() == *identity) return snapshot_;
  if (snapshot_missed_ && snapshot_missed_->first == generation_ && snapshot_missed_->second == *identity)
    return nullptr;
  // Every write of this process removes the file, so one made for this
  // very catalog file holds what the store holds.
  auto opened = SearchSnapshot::open(*snapshot_path_);
  if (!opened || opened->catalog() != *identity) {
    // One of another catalog still serves the sources it holds unchanged.
    if (snapshot_ || (opened && !earlier_)) {
      earlier_ = snapshot_ ? std::move(snapshot_) : std::move(opened);
      earlier_checked_.clear();
    }
    snapshot_.reset();
    snapshot_missed_ = std::pair{generation_, *identity};
    return nullptr;
  }
  snapshot_ = std::move(opened);
  snapshot_generation_ = generation_;
  earlier_.reset();
  earlier_checked_.clear();
  // The snapshot holds every chunk: parsed copies would only double memory.
  files_.clear();
  sources_.clear();
  return snapshot_;
}

bool ChunkCache::build_snapshot(const KnowledgeStore& store) {
  auto identity = stat_identity(store.root() / "catalog.json");
  auto catalog = this->catalog(store);
  if (!identity || !catalog) return false;
  // Chunks are read after this: a write before it is in them, one after it
  // keeps the result out.
  std::filesystem::path path;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (!snapshot_path_) return false;
    path = *snapshot_path_;
    generation = generation_;
  }
  std::vector<SearchSnapshot::Input> inputs;
  for (const auto& source : (*catalog)->sources) {
    if (source.status != kStatusReady) continue;
    SearchSnapshot::Input input;
    input.id = source.id;
    input.name = source.name;
    input.library = source.libraryId;
    if (auto earlier = earlier_snapshot_source(store, source)) {
      input.index_path = *source.indexRelPath;
      input.index = earlier->snapshot->source(earlier->source).index;
      input.from = std::move(earlier->snapshot);
      input.from_source = earlier->source;
    } else {
      // Skipped as a search skips it.
      auto chunks = load_from_disk(store, source, &input.index);
      if (!chunks) continue;
      if (input.index) input.index_path = *source.indexRelPath;
      input.chunks = std::move(*chunks);
    }
    inputs.push_back(std::move(input));
  }
  std::string bytes = SearchSnapshot::encode(*identity, inputs);
  inputs.clear();
  if (bytes.empty()) return false;
  auto temp = write_search_snapshot_temp(path, bytes);
  std::string().swap(bytes);
  if (!temp) return false;
  std::lock_guard lock(mutex_);
  if (generation != generation_ || stat_identity(store.root() / "catalog.json") != identity ||
      std::rename(temp->c_str(), path.c_str()) != 0) {
    ::unlink(temp->c_str());
    return false;
  }
  snapshot_.reset();
  snapshot_missed_.reset();
  files_.clear();
  sources_.clear();
  return true;
}

std::optional<ChunkCache::SnapshotSource> ChunkCache::earlier_snapshot_source(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source) {
  std::shared_ptr<const SearchSnapshot> earlier;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    earlier = snapshot_ ? snapshot_ : earlier_;
    if (!earlier) return std::nullopt;
    generation = generation_;
    auto it = earlier_checked_.find(source.id);
    if (it != earlier_checked_.end() && it->second.generation == generation && earlier == earlier_ &&
        it->second.index_path == source.indexRelPath && it->second.name == source.name &&
        it->second.library == source.libraryId) {
      if (!it->second.source) return std::nullopt;
      return SnapshotSource{earlier, *it->second.source};
    }
  }
  std::optional<size_t> found = earlier->find_source(source.id);
  if (found) {
    auto held = earlier->source(*found);
    std::optional<FileIdentity> now;
    if (held.index && source.indexRelPath && held.index_path == *source.indexRelPath && held.name == source.name &&
        held.library == source.libraryId) {
      if (auto path = resolve_store_path(store, *source.indexRelPath)) now = stat_identity(*path);
    }
    if (!now || now != held.index) found.reset();
  }
  std::lock_guard lock(mutex_);
  if (earlier == earlier_ && generation == generation_)
    earlier_checked_[source.id] = {generation, source.indexRelPath, source.name, source.libraryId, found};
  if (!found) return std::nullopt;
  return SnapshotSource{std::move(earlier), *found};
}

void ChunkCache::request_snapshot(const KnowledgeStore& store) {
  {
    std::lock_guard lock(mutex_);
    // One job at a time, and one per generation: a failed one waits for a write.
    if (!snapshot_path_ || !background_ || building_ || built_for_ == generation_) return;
    building_ = true;
    built_for_ = generation_;
  }
  // The store shares this cache and keeps it alive for the job.
  bool started = support::try_start_detached([this, store] {
    (void)build_snapshot(store);
    // The build's pieces and the parsed chunks the snapshot replaces are many
    // small blocks: freed, they would stay with the process (hundreds of MB
    // for a large store) until trimmed.
    ::malloc_trim(0);
    std::lock_guard lock(mutex_);
    building_ = false;
  });
  if (!started) {
    // Searches go on without it; a later one asks again.
    std::lock_guard lock(mutex_);
    building_ = false;
    built_for_ = 0;
  }
}

void ChunkCache::retain_locked(const Catalog& catalog) {
  std::unordered_map<std::string_view, const KnowledgeSource*> ready;
  for (const auto& source : catalog.sources)
    if (source.status == kStatusReady) ready.emplace(source.id, &source);
  std::erase_if(sources_, [&](const auto& item) { return !ready.contains(item.first); });
  std::erase_if(files_, [&](const auto& item) { return !ready.contains(item.second.source_id); });
}

std::optional<ChunkCache::FileEntry> ChunkCache::find(const std::string& key,
                                                      const std::optional<FileIdentity>& identity) {
  if (!identity) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = files_.find(key);
  if (it == files_.end() || it->second.identity != *identity) return std::nullopt;
  return it->second;
}

void ChunkCache::put(const std::string& key, FileEntry entry) {
  std::lock_guard lock(mutex_);
  files_[key] = std::move(entry);
}

void ChunkCache::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  files_.erase(key);
}

support::Result<std::shared_ptr<const SearchableChunks>> ChunkCache::load(const KnowledgeStore& store,
                                                                          const KnowledgeSource& source) {
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source.id);
    if (it != sources_.end() && it->second.generation == generation_ &&
        it->second.index_path == source.indexRelPath && it->second.content_path == source.contentRelPath &&
        it->second.name == source.name)
      return it->second.chunks;
    generation = generation_;
  }
  auto chunks = load_from_disk(store, source);
  std::lock_guard lock(mutex_);
  if (!chunks) {
    sources_.erase(source.id);
    return chunks;
  }
  // Checked in the generation it began in; a write since then checks again.
  if (generation == generation_)
    sources_[source.id] = SourceEntry{.generation = generation,
                                      .index_path = source.indexRelPath,
                                      .content_path = source.contentRelPath,
                                      .name = source.name,
                                      .chunks = *chunks};
  return chunks;
}

support::Result<std::shared_ptr<const SearchableChunks>> ChunkCache::load_from_disk(
    const KnowledgeStore& store, const KnowledgeSource& source, std::optional<FileIdentity>* index) {
  // The order of load_source_chunks: a current index, else the stored text.
  auto index_path = existing_index_path(store, source);
  if (!index_path) return support::fail(index_path.error());
  if (*index_path) {
    std::string key = "index\n" + (*index_path)->string();
    if (auto entry = find(key, stat_identity(**index_path))) {
      if (entry->chunks) {
        if (index) *index = entry->identity;
        return entry->chunks;
      }
    } else {
      FileIdentity identity;
      auto file = read_chunk_index_file(**index_path, &identity);
      if (!file) {
        forget(key);
        return support::fail(file.error());
      }
      if (file->version == kChunkIndexVersion) {
        auto chunks = make_searchable(std::move(file->chunks));
        put(key, FileEntry{.source_id = source.id, .identity = identity, .chunks = chunks});
        if (index) *index = identity;
        return chunks;
      }
      put(key, FileEntry{.source_id = source.id, .identity = identity, .chunks = nullptr});
    }
  }

  auto text_path = TRY(source_text_path(store, source));
  // Chunks cut from text carry the source's id and name.
  std::string key = "text\n" + text_path.string() + "\n" + source.id + "\n" + source.name;
  if (auto entry = find(key, stat_identity(text_path))) return entry->chunks;
  FileIdentity identity;
  auto text = read_source_text_file(text_path, &identity);
  if (!text) {
    forget(key);
    return support::fail(text.error());
  }
  auto chunks = make_searchable(chunk_source_text(source, *text));
  put(key, FileEntry{.source_id = source.id, .identity = identity, .chunks = chunks});
  return chunks;
}

size_t ChunkCache::memory_bytes() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, entry] : files_)
    if (entry.chunks) n += key.capacity() + entry.chunks->memory_bytes();
  return n;
}

}  // namespace knowledge
