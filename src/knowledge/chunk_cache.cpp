/*
 * Keeps, per folder, the parsed catalog and each source's searchable chunks, so repeated searches
 * read files only after they change. for_folder hands out one shared cache per normalized root.
 * catalog() and load() check mutex_-guarded entries against file identity and the write
 * generation, and otherwise read from disk with the lock released. A result read meanwhile is
 * stored only if generation_ did not move during the read. load_from_disk prefers a current chunk
 * index and otherwise cuts the source's stored text into chunks, remembering each file it parsed
 * by key and identity.
 */
#include "knowledge/chunk_cache.h"

#include "knowledge/chunk_index.h"
#include "knowledge/chunker.h"
#include "knowledge/search_index.h"
#include "knowledge/store.h"
#include "support/threads.h"

namespace knowledge {
namespace {

// Lowers each chunk's text into the result and builds the filter over the lowered views once every
// chunk is in place.
std::shared_ptr<const SearchableChunks> make_searchable(std::vector<KnowledgeChunk> chunks) {
  auto out = std::make_shared<SearchableChunks>();
  out->chunks.reserve(chunks.size());
  for (auto& chunk : chunks) {
    out->chunks.push_back(SearchableChunk{.id = std::move(chunk.id),
                                          .page = chunk.page,
                                          .section = std::move(chunk.section),
                                          .text = LoweredText(chunk.text)});
    // Frees the raw text per chunk, so raw and lowered copies coexist for one chunk at a time
    // rather than for all.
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
  // Heap is counted only above a capacity of 15, plus one terminator byte: capacity 40 counts 41
  // bytes, capacity 10 counts none.
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t n = chunks.capacity() * sizeof(SearchableChunk) + filter.memory_bytes();
  for (const auto& c : chunks) n += heap(c.id) + (c.section ? heap(*c.section) : 0) + c.text.memory_bytes();
  return n;
}

ChunkCache::ChunkCache() = default;
ChunkCache::~ChunkCache() = default;

std::shared_ptr<ChunkCache> ChunkCache::for_folder(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<ChunkCache>> caches;
  std::lock_guard lock(mutex);
  // Entries whose cache no longer has an owner are dropped on every call, so a cache lives only
  // while some store holds it.
  std::erase_if(caches, [](const auto& item) { return item.second.expired(); });
  // Keyed by the lexically normal form, so "/a/./b" and "/a/b" share one cache.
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
    // Served only for the very file parsed and with no write since; if the file cannot be stat'ed,
    // it is always read again.
    if (identity && catalog_ && catalog_->identity == *identity && catalog_->generation == generation_)
      return catalog_->catalog;
    generation = generation_;
  }
  auto catalog = std::make_shared<const Catalog>(TRY(load_catalog(store)));
  std::lock_guard lock(mutex_);
  // Stored only when no write moved generation_ during the read. Raising generation_ then makes
  // every SourceEntry checked earlier stale.
  if (identity && generation == generation_) {
    // Saved by someone else: the files it names may be new as well.
    ++generation_;
    catalog_ = CatalogEntry{.identity = *identity, .generation = generation_, .catalog = catalog};
  }
  retain_locked(*catalog);
  return catalog;
}

// Erases source and file entries of every source the catalog does not list as ready.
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
  // A replaced or rewritten file has another identity, so it is read again.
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
    // Chunks cut from text carry the source's name, so a renamed source or one with moved files is
    // loaded again.
    auto it = sources_.find(source.id);
    if (it != sources_.end() && it->second.generation == generation_ &&
        it->second.index_path == source.indexRelPath && it->second.content_path == source.contentRelPath &&
        it->second.name == source.name)
      return it->second.chunks;
    generation = generation_;
  }
  auto chunks = load_from_disk(store, source);
  std::lock_guard lock(mutex_);
  // Dropping the entry makes the next call try the disk again.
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

support::Result<std::shared_ptr<const SearchableChunks>> ChunkCache::load_from_disk(const KnowledgeStore& store,
                                                                                  const KnowledgeSource& source) {
  // The order of load_source_chunks: a current index, else the stored text.
  auto index_path = existing_index_path(store, source);
  if (!index_path) return support::fail(index_path.error());
  // An index of another version leaves entry->chunks null and falls through to the stored text.
  if (*index_path) {
    std::string key = "index\n" + (*index_path)->string();
    if (auto entry = find(key, stat_identity(**index_path))) {
      if (entry->chunks) return entry->chunks;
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
        return chunks;
      }
      // Remembering the identity with null chunks spares parsing this index again while its file
      // is unchanged.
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
    // Drops any entry of an earlier file under this key, so it cannot be served after the read
    // failed.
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
  // Only file entries are counted; source entries hold the chunk objects stored here and are not
  // added again.
  for (const auto& [key, entry] : files_)
    if (entry.chunks) n += key.capacity() + entry.chunks->memory_bytes();
  return n;
}

}  // namespace knowledge
