#include "knowledge/chunk_cache.h"

#include "knowledge/chunk_index.h"
#include "knowledge/chunker.h"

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

std::optional<ChunkCache::Entry> ChunkCache::find(const std::string& key,
                                                  const std::optional<FileIdentity>& identity) {
  if (!identity) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.identity != *identity) return std::nullopt;
  it->second.last_pass = pass_;
  return it->second;
}

void ChunkCache::put(const std::string& key, const FileIdentity& identity,
                     std::shared_ptr<const SearchableChunks> chunks) {
  std::lock_guard lock(mutex_);
  entries_[key] = Entry{.identity = identity, .chunks = std::move(chunks), .last_pass = pass_};
}

void ChunkCache::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

support::Result<std::shared_ptr<const SearchableChunks>> ChunkCache::load(const KnowledgeStore& store,
                                                                          const KnowledgeSource& source) {
  // The order of load_source_chunks: a current index, else the stored text.
  auto index_path = existing_index_path(store, source);
  if (!index_path) return support::fail(index_path.error());
  if (*index_path) {
    std::string key = "index\n" + (*index_path)->string();
    if (auto entry = find(key, stat_identity(**index_path))) {
      if (entry->chunks) return entry->chunks;
    } else {
      FileIdentity identity;
      auto index = read_chunk_index_file(**index_path, &identity);
      if (!index) {
        forget(key);
        return support::fail(index.error());
      }
      if (index->version == kChunkIndexVersion) {
        auto chunks = make_searchable(std::move(index->chunks));
        put(key, identity, chunks);
        return chunks;
      }
      put(key, identity, nullptr);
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
  put(key, identity, chunks);
  return chunks;
}

uint64_t ChunkCache::begin_pass() {
  std::lock_guard lock(mutex_);
  return ++pass_;
}

void ChunkCache::end_pass(uint64_t pass) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return item.second.last_pass < pass; });
}

size_t ChunkCache::memory_bytes() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, entry] : entries_)
    if (entry.chunks) n += key.capacity() + entry.chunks->memory_bytes();
  return n;
}

}  // namespace knowledge
