#include "knowledge/chunk_cache.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "knowledge/chunk_index.h"
#include "knowledge/chunker.h"
#include "knowledge/search_index.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/store.h"

namespace knowledge {
namespace {

// Chunks written since the last save are kept for the index up to this
// many bytes of text; beyond it the save reads them back from disk.
constexpr size_t kWrittenBudget = size_t{64} << 20;
// Chunks of segments not yet merged are searched from memory up to this
// many bytes of text.
constexpr size_t kFreshBudget = size_t{64} << 20;
// A save reads at most this many sources the index lacks from disk; with
// more, the index is made again in the background instead.
constexpr size_t kSaveReadsAtMost = 64;
// A segment made from the whole store is never merged for its level.
constexpr uint32_t kWholeStoreLevel = 8;
// Memory goes back to the system after making a segment this large.
constexpr size_t kTrimAfterBytes = size_t{64} << 20;
// The niceness of the background job.
constexpr int kJobNice = 5;
// The store counts as busy this long after a catalog save.
constexpr auto kBusyTime = std::chrono::seconds(3);
// A search waits at most this long for the index of a catalog just saved.
constexpr auto kUpdateWait = std::chrono::seconds(10);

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

// The source's chunks as load_source_chunks gives them, and the identity of
// the chunk index they came from when they did.
support::Result<std::vector<KnowledgeChunk>> read_source_chunks(const KnowledgeStore& store,
                                                                const KnowledgeSource& source,
                                                                std::optional<FileIdentity>& index) {
  if (auto path = TRY(existing_index_path(store, source))) {
    FileIdentity identity;
    auto file = TRY(read_chunk_index_file(*path, &identity));
    if (file.version == kChunkIndexVersion) {
      index = identity;
      return std::move(file.chunks);
    }
  }
  auto text_path = TRY(source_text_path(store, source));
  return chunk_source_text(source, TRY(read_source_text_file(text_path)));
}

// The segment source holding this source as the catalog has it, if live.
std::optional<std::pair<size_t, size_t>> live_entry(const SearchIndex& index, const KnowledgeSource& source) {
  for (size_t s = index.segments.size(); s-- > 0;) {
    const auto& segment = index.segments[s];
    auto found = segment.snapshot->find_source(source.id);
    if (!found || segment.ranks[*found] == kGoneSource) continue;
    auto held = segment.snapshot->source(*found);
    if (held.name != source.name || held.library != source.libraryId) return std::nullopt;
    // Chunks from a chunk index stand only while the catalog names that file.
    if (held.index && held.index_path != source.indexRelPath.value_or("")) return std::nullopt;
    return std::pair{s, *found};
  }
  return std::nullopt;
}

// After making a large segment: its pieces were many small blocks, which,
// freed, would stay with the process (hundreds of MB for a large store)
// until trimmed. A trim costs every thread a TLB flush: not after small ones.
void give_back_memory(const SearchSnapshot& made) {
  if (made.mapped_bytes() >= kTrimAfterBytes) ::malloc_trim(0);
}

bool holds_live(const SearchIndex& index, std::string_view source_id) {
  for (const auto& segment : index.segments) {
    auto found = segment.snapshot->find_source(source_id);
    if (found && segment.ranks[*found] != kGoneSource) return true;
  }
  return false;
}

}  // namespace

struct IndexUpdate {
  // Held from before the catalog is put in place until its index is.
  std::unique_lock<std::mutex> lock;
  // The index for the new catalog, its file's identity set once it is in
  // place; none when the index cannot follow the save and is made again.
  std::shared_ptr<SearchIndex> next;
  // Segments written for it, removed if the save fails.
  std::vector<std::filesystem::path> files;
};

size_t SearchableChunks::memory_bytes() const {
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

void ChunkCache::note_index_written(const KnowledgeStore& store, const KnowledgeSource& source,
                                    const std::filesystem::path& file, std::vector<KnowledgeChunk> chunks) {
  auto identity = stat_identity(file);
  size_t bytes = 0;
  for (const auto& chunk : chunks) bytes += chunk.text.size();
  std::shared_ptr<const SearchIndex> index;
  {
    std::lock_guard lock(mutex_);
    index = index_;
  }
  // One made by an earlier run still fits the catalog on disk.
  if (!index) index = current_index(store);
  bool keep;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (!index_base_) return;
    if (index && !index_stale_ && holds_live(*index, source.id)) {
      // The index holds the source as it was: until the catalog is saved
      // it no longer holds what the store holds.
      index_stale_ = true;
      remove_search_index_head(*index_base_);
    }
    if (auto it = written_.find(source.id); it != written_.end()) {
      written_bytes_ -= it->second.bytes;
      written_.erase(it);
    }
    keep = identity && written_bytes_ + bytes <= kWrittenBudget;
    if (identity) written_[source.id] = WrittenChunks{.identity = *identity, .chunks = nullptr, .bytes = 0};
  }
  if (!keep) return;
  auto searchable = std::make_shared<std::vector<SearchableChunk>>();
  searchable->reserve(chunks.size());
  for (auto& chunk : chunks)
    searchable->push_back(SearchableChunk{.id = std::move(chunk.id),
                                          .page = chunk.page,
                                          .section = std::move(chunk.section),
                                          .text = LoweredText(chunk.text)});
  std::lock_guard lock(mutex_);
  auto it = written_.find(source.id);
  if (it == written_.end() || it->second.identity != *identity || written_bytes_ + bytes > kWrittenBudget) return;
  it->second.chunks = std::move(searchable);
  it->second.bytes = bytes;
  written_bytes_ += bytes;
}

std::shared_ptr<const SearchSnapshot> ChunkCache::add_source_from_store(
    const KnowledgeStore& store, const KnowledgeSource& source, SearchSnapshotWriter& writer,
    std::shared_ptr<const std::vector<SearchableChunk>>* in_memory) {
  SearchSnapshotWriter::SourceFields fields{
      .id = source.id, .name = source.name, .library = source.libraryId, .index_path = {}, .index = std::nullopt};
  // Just written: the chunks are still here.
  std::shared_ptr<const std::vector<SearchableChunk>> written;
  {
    std::lock_guard lock(mutex_);
    if (auto it = written_.find(source.id); it != written_.end()) {
      written = it->second.chunks;
      fields.index = it->second.identity;
    }
  }
  if (written && source.indexRelPath) {
    auto path = resolve_store_path(store, *source.indexRelPath);
    if (path && stat_identity(*path) == fields.index) {
      fields.index_path = *source.indexRelPath;
      writer.begin_source(fields);
      for (const auto& chunk : *written)
        writer.add_chunk(chunk.id, chunk.text.lowered(), chunk.text.changes(),
                         chunk.section ? std::optional<std::string_view>(*chunk.section) : std::nullopt, chunk.page);
      if (in_memory) *in_memory = std::move(written);
      return nullptr;
    }
  }
  fields.index.reset();
  if (auto earlier = earlier_snapshot_source(store, source)) {
    auto held = earlier->snapshot->source(earlier->source);
    fields.index_path = *source.indexRelPath;
    fields.index = held.index;
    writer.begin_source(fields);
    writer.add_chunks_of(*earlier->snapshot, earlier->source);
    return earlier->snapshot;
  }
  // A source whose chunks cannot be read holds none, as a search skips it.
  auto chunks = read_source_chunks(store, source, fields.index);
  if (fields.index) fields.index_path = *source.indexRelPath;
  writer.begin_source(fields);
  if (!chunks) return nullptr;
  for (auto& chunk : *chunks) {
    LoweredText text(chunk.text);
    writer.add_chunk(chunk.id, text.lowered(), text.changes(),
                     chunk.section ? std::optional<std::string_view>(*chunk.section) : std::nullopt, chunk.page);
  }
  return nullptr;
}

std::shared_ptr<const SearchSnapshot> ChunkCache::place_segment(SearchSnapshotWriter& writer, bool with_filter) {
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_) return nullptr;
    base = *index_base_;
  }
  auto finished = writer.finish(with_filter);
  if (!finished) return nullptr;
  auto path = index_segment_path(base, finished->uid);
  if (std::rename(finished->temp.c_str(), path.c_str()) != 0) {
    ::unlink(finished->temp.c_str());
    return nullptr;
  }
  auto snapshot = SearchSnapshot::open(path, /*just_written=*/true);
  if (!snapshot || snapshot->uid() != finished->uid) {
    ::unlink(path.c_str());
    return nullptr;
  }
  return snapshot;
}

std::unique_ptr<IndexUpdate> ChunkCache::prepare_catalog_save(const KnowledgeStore& store, const Catalog& catalog) {
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_) return nullptr;
    base = *index_base_;
  }
  auto update = std::make_unique<IndexUpdate>();
  update->lock = std::unique_lock(update_mutex_);
  // The index the update builds on must fit the catalog it replaces.
  auto before = stat_identity(store.root() / "catalog.json");
  std::shared_ptr<const SearchIndex> current;
  {
    std::lock_guard lock(mutex_);
    current = index_;
    updating_before_ = before;
    updating_ = true;
  }
  if (current && (!before || current->catalog != *before || !current->intact())) current = nullptr;
  if (!current && before) {
    current = read_search_index(base);
    if (current && current->catalog != *before) current = nullptr;
  }

  auto next = std::make_shared<SearchIndex>();
  if (current) {
    for (const auto& segment : current->segments)
      next->segments.push_back(IndexSegment{.snapshot = segment.snapshot,
                                            .fresh = segment.fresh,
                                            .ranks = std::vector<uint32_t>(segment.ranks.size(), kGoneSource),
                                            .level = segment.level,
                                            .live_chunks = 0});
  }
  // Every ready source: still in the index as it was, or read into a new segment.
  std::unordered_set<std::string> written_ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : written_) written_ids.insert(id);
  }
  std::vector<std::pair<uint32_t, const KnowledgeSource*>> missing;
  size_t reads = 0;
  for (size_t p = 0; p < catalog.sources.size(); ++p) {
    const auto& source = catalog.sources[p];
    if (source.status != kStatusReady) continue;
    const bool written = written_ids.contains(source.id);
    if (!written && current) {
      if (auto entry = live_entry(*current, source)) {
        next->segments[entry->first].ranks[entry->second] = static_cast<uint32_t>(p);
        continue;
      }
    }
    missing.emplace_back(static_cast<uint32_t>(p), &source);
    reads += written ? 0 : 1;
  }
  if (reads > kSaveReadsAtMost) return update;

  if (!missing.empty()) {
    auto writer = SearchSnapshotWriter::create(base);
    if (!writer) return update;
    IndexSegment added;
    auto fresh = std::make_shared<FreshChunks>();
    std::vector<std::shared_ptr<const SearchSnapshot>> read_from;
    for (const auto& [place, source] : missing) {
      std::shared_ptr<const std::vector<SearchableChunk>> in_memory;
      if (auto from = add_source_from_store(store, *source, *writer, &in_memory)) read_from.push_back(std::move(from));
      if (in_memory)
        for (const auto& chunk : *in_memory) fresh->bytes += chunk.text.lowered().size();
      fresh->sources.push_back(std::move(in_memory));
      added.ranks.push_back(place);
    }
    if (fresh->bytes > 0) added.fresh = std::move(fresh);
    // Its filter is made in the background: a search reads every chunk of
    // it meanwhile, which costs little beside the import that wrote them.
    added.snapshot = place_segment(*writer, /*with_filter=*/false);
    if (!added.snapshot) return update;
    update->files.push_back(index_segment_path(base, added.snapshot->uid()));
    // What was copied from a segment cut short meanwhile is not what it held.
    if (!std::ranges::all_of(read_from, [](const auto& s) { return s->intact(); })) return update;
    next->segments.push_back(std::move(added));
  }
  std::erase_if(next->segments, [](const IndexSegment& s) {
    return std::ranges::all_of(s.ranks, [](uint32_t r) { return r == kGoneSource; });
  });
  // The newest stay in memory while merges lag far behind.
  size_t fresh_bytes = 0;
  for (auto it = next->segments.rbegin(); it != next->segments.rend(); ++it) {
    if (!it->fresh) continue;
    fresh_bytes += it->fresh->bytes;
    if (fresh_bytes > kFreshBudget) it->fresh.reset();
  }
  if (!settle_index_ranks(next->segments)) return update;
  update->next = std::move(next);
  return update;
}

void ChunkCache::note_catalog_saved(const KnowledgeStore& store, const Catalog& catalog,
                                    std::unique_ptr<IndexUpdate> update, bool saved) {
  {
    std::lock_guard lock(mutex_);
    if (saved) {
      ++generation_;
      last_save_ = std::chrono::steady_clock::now();
      retain_locked(catalog);
    }
  }
  if (!update) return;
  if (!saved) {
    for (const auto& file : update->files) ::unlink(file.c_str());
  } else {
    auto identity = stat_identity(store.root() / "catalog.json");
    bool placed = false;
    if (update->next && identity) {
      update->next->catalog = *identity;
      placed = install_locked(update->next);
    } else {
      for (const auto& file : update->files) ::unlink(file.c_str());
    }
    std::lock_guard lock(mutex_);
    if (!placed) {
      drop_index_locked();
      if (index_base_) remove_search_index_head(*index_base_);
    }
    written_.clear();
    written_bytes_ = 0;
  }
  {
    std::lock_guard lock(mutex_);
    updating_ = false;
  }
  updated_.notify_all();
  bool more;
  {
    std::lock_guard lock(mutex_);
    more = !index_ || segments_to_merge(*index_).has_value();
  }
  update->lock.unlock();
  if (saved && more) request_index(store);
}

bool ChunkCache::install_locked(std::shared_ptr<SearchIndex> index) {
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_) return false;
    base = *index_base_;
  }
  if (!write_search_index_head(base, *index)) return false;
  std::shared_ptr<const SearchIndex> before;
  {
    std::lock_guard lock(mutex_);
    before = std::move(index_);
    index_ = std::move(index);
    index_stale_ = false;
    index_missed_.reset();
    earlier_.reset();
    earlier_checked_.clear();
    // The index holds every chunk: parsed copies would only double memory.
    files_.clear();
    sources_.clear();
  }
  // Segments the head no longer names go; a search still reading one keeps
  // it mapped.
  if (before) {
    for (const auto& segment : before->segments) {
      const uint64_t uid = segment.snapshot->uid();
      if (std::ranges::none_of(index_->segments, [&](const IndexSegment& s) { return s.snapshot->uid() == uid; }))
        ::unlink(index_segment_path(base, uid).c_str());
    }
  }
  return true;
}

void ChunkCache::drop_index_locked() {
  if (index_) {
    earlier_ = std::move(index_);
    earlier_checked_.clear();
  }
  index_.reset();
  index_stale_ = false;
  index_missed_.reset();
}

void ChunkCache::use_index(std::filesystem::path path, bool background) {
  std::lock_guard lock(mutex_);
  index_base_ = std::move(path);
  background_ = background;
  index_.reset();
  index_stale_ = false;
  earlier_.reset();
  earlier_checked_.clear();
  index_missed_.reset();
}

std::shared_ptr<const SearchIndex> ChunkCache::current_index(const KnowledgeStore& store) {
  const auto catalog_path = store.root() / "catalog.json";
  auto identity = stat_identity(catalog_path);
  if (!identity) return nullptr;
  std::unique_lock lock(mutex_);
  if (!index_base_) return nullptr;
  while (!(index_ && !index_stale_ && index_->catalog == *identity) && updating_ && *identity != updating_before_) {
    // The catalog was just put in place and its index follows at once.
    if (!updated_.wait_for(lock, kUpdateWait, [&] { return !updating_; })) break;
    lock.unlock();
    identity = stat_identity(catalog_path);
    lock.lock();
    if (!identity) return nullptr;
  }
  if (index_ && index_->catalog == *identity) {
    if (!index_stale_) return index_;
    return nullptr;
  }
  if (index_missed_ && index_missed_->first == generation_ && index_missed_->second == *identity) return nullptr;
  const uint64_t generation = generation_;
  const auto base = *index_base_;
  lock.unlock();
  // Made by an earlier run, or by this one before the catalog was read again.
  auto read = read_search_index(base);
  lock.lock();
  if (read && read->catalog == *identity && generation == generation_) {
    if (index_) earlier_ = std::move(index_);
    index_ = std::move(read);
    index_stale_ = false;
    index_missed_.reset();
    earlier_checked_.clear();
    files_.clear();
    sources_.clear();
    return index_;
  }
  // Another catalog is on disk: the index only serves as earlier, as one
  // an earlier run made does.
  if (index_ && !updating_) {
    drop_index_locked();
  } else if (read && !index_ && !earlier_) {
    earlier_ = std::move(read);
    earlier_checked_.clear();
  }
  index_missed_ = std::pair{generation_, *identity};
  return nullptr;
}

bool ChunkCache::build_index(const KnowledgeStore& store) {
  auto identity = stat_identity(store.root() / "catalog.json");
  auto catalog = this->catalog(store);
  if (!identity || !catalog) return false;
  // Chunks are read after this: a write before it is in them, one after it
  // keeps the result out.
  uint64_t generation;
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_) return false;
    base = *index_base_;
    generation = generation_;
  }
  auto writer = SearchSnapshotWriter::create(base);
  if (!writer) return false;
  IndexSegment whole{.snapshot = nullptr, .fresh = nullptr, .ranks = {}, .level = kWholeStoreLevel, .live_chunks = 0};
  std::vector<std::shared_ptr<const SearchSnapshot>> read_from;
  for (size_t p = 0; p < (*catalog)->sources.size(); ++p) {
    const auto& source = (*catalog)->sources[p];
    if (source.status != kStatusReady) continue;
    if (auto from = add_source_from_store(store, source, *writer)) read_from.push_back(std::move(from));
    whole.ranks.push_back(static_cast<uint32_t>(p));
  }
  whole.snapshot = place_segment(*writer);
  if (!whole.snapshot) return false;
  auto discard = [&] {
    ::unlink(index_segment_path(base, whole.snapshot->uid()).c_str());
    return false;
  };
  // What was copied from a segment cut short meanwhile is not what it held.
  if (!std::ranges::all_of(read_from, [](const auto& s) { return s->intact(); })) return discard();
  whole.snapshot->warm();
  auto index = std::make_shared<SearchIndex>();
  index->catalog = *identity;
  index->segments.push_back(std::move(whole));
  if (!settle_index_ranks(index->segments)) return discard();

  std::lock_guard update(update_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || stat_identity(store.root() / "catalog.json") != identity) return discard();
  }
  if (!install_locked(index)) return discard();
  // No other file of the index is being written: the update lock is held
  // and jobs run one at a time.
  remove_index_leftovers(base, index.get());
  give_back_memory(*index->segments[0].snapshot);
  return true;
}

bool ChunkCache::merge_index(bool busy) {
  std::shared_ptr<const SearchIndex> current;
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_ || !index_ || index_stale_) return false;
    current = index_;
    base = *index_base_;
  }
  auto picks = segments_to_merge(*current, busy);
  if (!picks) return false;
  // The live sources of the picked segments, in catalog order.
  struct Entry {
    uint32_t rank;
    size_t segment;
    size_t source;
  };
  std::vector<Entry> entries;
  uint32_t level = 0;
  for (size_t s : *picks) {
    const auto& segment = current->segments[s];
    level = std::max(level, std::min<uint32_t>(segment.level + 1, kWholeStoreLevel));
    for (size_t i = 0; i < segment.ranks.size(); ++i)
      if (segment.ranks[i] != kGoneSource) entries.push_back({segment.ranks[i], s, i});
  }
  std::ranges::sort(entries, {}, &Entry::rank);
  auto writer = SearchSnapshotWriter::create(base);
  if (!writer) return false;
  for (const auto& e : entries) {
    const auto& snapshot = *current->segments[e.segment].snapshot;
    auto held = snapshot.source(e.source);
    writer->begin_source({.id = held.id,
                          .name = held.name,
                          .library = held.library,
                          .index_path = held.index_path,
                          .index = held.index});
    writer->add_chunks_of(snapshot, e.source);
  }
  IndexSegment merged{.snapshot = place_segment(*writer), .fresh = nullptr, .ranks = {}, .level = level, .live_chunks = 0};
  if (!merged.snapshot) return false;
  auto discard = [&] {
    ::unlink(index_segment_path(base, merged.snapshot->uid()).c_str());
    return false;
  };
  for (size_t s : *picks)
    if (!current->segments[s].snapshot->intact()) return discard();
  merged.snapshot->warm();

  // Put in place over the index as it is now: saves since may have added
  // segments and marked sources gone or moved.
  std::lock_guard update(update_mutex_);
  std::shared_ptr<const SearchIndex> now;
  {
    std::lock_guard lock(mutex_);
    if (index_stale_) return discard();
    now = index_;
  }
  if (!now) return discard();
  auto next = std::make_shared<SearchIndex>();
  next->catalog = now->catalog;
  std::vector<const IndexSegment*> picked_now;
  for (size_t s : *picks) {
    auto it = std::ranges::find_if(now->segments, [&](const IndexSegment& n) {
      return n.snapshot == current->segments[s].snapshot;
    });
    if (it == now->segments.end()) return discard();
    picked_now.push_back(&*it);
  }
  for (const auto& e : entries) {
    const auto* segment = picked_now[static_cast<size_t>(std::ranges::find(*picks, e.segment) - picks->begin())];
    merged.ranks.push_back(segment->ranks[e.source]);
  }
  for (const auto& segment : now->segments)
    if (std::ranges::find(picked_now, &segment) == picked_now.end()) next->segments.push_back(segment);
  if (std::ranges::any_of(merged.ranks, [](uint32_t r) { return r != kGoneSource; }))
    next->segments.push_back(std::move(merged));
  else
    (void)discard();
  if (!settle_index_ranks(next->segments)) return discard();
  if (!install_locked(next)) return false;
  if (!next->segments.empty()) give_back_memory(*next->segments.back().snapshot);
  return true;
}

void ChunkCache::request_index(const KnowledgeStore& store) {
  {
    std::lock_guard lock(mutex_);
    if (!index_base_ || !background_) return;
    if (job_running_) {
      job_again_ = true;
      job_wake_.notify_all();
      return;
    }
    job_running_ = true;
  }
  // The store shares this cache and keeps it alive for the job.
  std::thread([this, store] { run_jobs(store); }).detach();
}

void ChunkCache::run_jobs(const KnowledgeStore& store) {
  // Background work: it gives way to the app's other threads (which share
  // one share of the processor with it).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kJobNice);
  for (;;) {
    bool worked = false, waits = false;
    if (auto index = current_index(store)) {
      bool busy;
      {
        std::lock_guard lock(mutex_);
        busy = std::chrono::steady_clock::now() - last_save_ < kBusyTime;
      }
      worked = merge_index(busy);
      waits = !worked && busy && segments_to_merge(*index).has_value();
    } else {
      bool build;
      {
        std::lock_guard lock(mutex_);
        // One build per generation: a failed one waits for a write.
        build = !index_stale_ && !updating_ && built_for_ != generation_;
        if (build) built_for_ = generation_;
      }
      if (build) worked = build_index(store);
    }
    std::unique_lock lock(mutex_);
    if (waits) {
      // A large merge, once the store has been still for a while.
      job_wake_.wait_until(lock, last_save_ + kBusyTime, [&] { return job_again_; });
    } else if (!worked && !job_again_) {
      job_running_ = false;
      job_done_.notify_all();
      return;
    }
    job_again_ = false;
  }
}

void ChunkCache::wait_for_jobs() {
  std::unique_lock lock(mutex_);
  job_done_.wait(lock, [&] { return !job_running_; });
}

void ChunkCache::note_index_damaged(const KnowledgeStore& store, const std::shared_ptr<const SearchIndex>& index) {
  {
    std::lock_guard lock(mutex_);
    if (index_ == index) {
      drop_index_locked();
      if (index_base_) remove_search_index_head(*index_base_);
    }
  }
  request_index(store);
}

std::optional<ChunkCache::SnapshotSource> ChunkCache::earlier_snapshot_source(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source) {
  std::shared_ptr<const SearchIndex> earlier;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    earlier = index_ ? index_ : earlier_;
    if (!earlier) return std::nullopt;
    generation = generation_;
    auto it = earlier_checked_.find(source.id);
    if (it != earlier_checked_.end() && it->second.generation == generation && earlier == earlier_ &&
        it->second.index_path == source.indexRelPath && it->second.name == source.name &&
        it->second.library == source.libraryId)
      return it->second.found;
  }
  std::optional<SnapshotSource> found;
  std::optional<FileIdentity> now;
  bool looked = false;
  // Any segment holding the source from the very file the catalog names.
  for (size_t s = earlier->segments.size(); s-- > 0 && !found;) {
    const auto& snapshot = earlier->segments[s].snapshot;
    auto at = snapshot->find_source(source.id);
    if (!at || !snapshot->intact()) continue;
    auto held = snapshot->source(*at);
    if (!held.index || !source.indexRelPath || held.index_path != *source.indexRelPath ||
        held.name != source.name || held.library != source.libraryId)
      continue;
    if (!looked) {
      looked = true;
      if (auto path = resolve_store_path(store, *source.indexRelPath)) now = stat_identity(*path);
    }
    if (now && now == held.index) found = SnapshotSource{snapshot, *at};
  }
  std::lock_guard lock(mutex_);
  if (earlier == earlier_ && generation == generation_)
    earlier_checked_[source.id] = {generation, source.indexRelPath, source.name, source.libraryId, found};
  return found;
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

support::Result<std::shared_ptr<const SearchableChunks>> ChunkCache::load_from_disk(const KnowledgeStore& store,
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
