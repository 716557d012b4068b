// The search index's upkeep in the chunk cache: the chunks a write reports
// lowered into the next segment as they come, a catalog save's update of
// the index, the index read back or made from the store, and the
// background job that gives new segments a filter, merges them and reads
// them once.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "knowledge/chunk_cache.h"
#include "knowledge/chunk_index.h"
#include "knowledge/chunker.h"
#include "knowledge/search_index.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/store.h"
#include "support/heap_trim.h"
#include "support/threads.h"

namespace knowledge {
namespace {

// Chunks written since the last save that the segment lowered as they come
// does not hold are kept for the index up to this many bytes of text;
// beyond it the save reads them back from disk.
constexpr size_t kWrittenBudget = size_t{64} << 20;
// The filter made as chunk indexes are written: its first part's buckets,
// one per 64 bytes of its text, then parts of twice the buckets (to a
// bound) for as much text per bucket, so that a term's buckets name few
// chunks however much one import brings.
constexpr uint32_t kWrittenBuckets = uint32_t{1} << 14;
constexpr ChunkFilter::Growth kWrittenGrowth{.text_per_bucket = 64, .most_buckets = uint32_t{1} << 18};
// Text lowered into the next segment as it is written, at most: its filter
// is held in memory until the save (about a byte per byte of text).
constexpr size_t kWrittenSegmentBudget = size_t{256} << 20;
// How long the lowering thread waits for the next source's chunks before it
// ends: a thread per source cost an import more than the wait.
constexpr std::chrono::milliseconds kLowererLinger{1000};
// Chunks of segments not yet merged are searched from memory up to this
// many bytes of text.
constexpr size_t kFreshBudget = size_t{64} << 20;
// A save reads at most this many sources the index lacks from disk; with
// more, the index is made again in the background instead.
constexpr size_t kSaveReadsAtMost = 64;
// A segment made from the whole store is never merged for its level.
constexpr uint32_t kWholeStoreLevel = 8;
// Memory goes back to the system after making a segment this large, and
// after saves of this much text since the last time.
constexpr size_t kTrimAfterBytes = size_t{64} << 20;
constexpr size_t kTrimAfterSavedBytes = size_t{16} << 20;
// The niceness of the background job.
constexpr int kJobNice = 5;
// The store counts as busy this long after a catalog save.
constexpr auto kBusyTime = std::chrono::seconds(3);
// A search waits at most this long for the index of a catalog just saved.
constexpr auto kUpdateWait = std::chrono::seconds(10);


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


void ChunkCache::note_index_written(const KnowledgeStore& store, const KnowledgeSource& source,
                                    std::string_view relative, const std::filesystem::path& file,
                                    std::vector<KnowledgeChunk> chunks) {
  // Taken now, by the writer: the lowering thread comes later, when the
  // file may have been replaced by other chunks.
  auto identity = stat_identity(file);
  std::shared_ptr<const SearchIndex> index;
  std::vector<std::vector<KnowledgeChunk>> spent;
  {
    std::lock_guard lock(mutex_);
    index = index_;
    spent.swap(spent_chunks_);
  }
  // Freed here, by the thread that made them: freed by the lowering thread,
  // they would make it and this one take turns at the allocator's lock.
  spent.clear();
  // One made by an earlier run still fits the catalog on disk.
  if (!index) index = current_index(store);
  std::unique_lock lock(mutex_);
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
  // Counted as written at once; what was written follows from the thread.
  written_[source.id] = WrittenChunks{};
  to_lower_.push_back(ToLower{.source_id = source.id,
                              .name = source.name,
                              .library = source.libraryId,
                              .relative = std::string(relative),
                              .identity = identity,
                              .chunks = std::move(chunks)});
  lowering_ = true;
  if (lower_thread_) {
    more_to_lower_.notify_one();
    return;
  }
  lower_thread_ = true;
  lock.unlock();
  // Lowering that fails (memory ran out) leaves what is queued to be read
  // from disk by the save, as chunks the budget did not keep are.
  auto abandon = [this](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    std::lock_guard segment_lock(written_mutex_);
    std::lock_guard lock(mutex_);
    written_segment_usable_ = false;
    to_lower_.clear();
    lowering_ = false;
    lower_thread_ = false;
    lowered_.notify_all();
  };
  // The store shares this cache and keeps it alive for the thread. Without
  // a thread the writer lowers them itself.
  if (!support::try_start_detached(
          [this, keep = store] {
            (void)keep;
            lower_written(kLowererLinger);
          },
          abandon)) {
    try {
      lower_written(std::chrono::milliseconds(0));
    } catch (...) {
      abandon(std::current_exception());
    }
  }
}

void ChunkCache::lower_written(std::chrono::milliseconds linger) {
  for (;;) {
    ToLower item;
    bool keep;
    size_t bytes = 0;
    std::optional<std::filesystem::path> base;
    {
      std::unique_lock lock(mutex_);
      if (to_lower_.empty()) {
        lowering_ = false;
        lowered_.notify_all();
        // An import writes source after source: one thread serves them all.
        if (!more_to_lower_.wait_for(lock, linger, [&] { return !to_lower_.empty(); })) {
          lower_thread_ = false;
          return;
        }
      }
      item = std::move(to_lower_.front());
      to_lower_.pop_front();
      for (const auto& chunk : item.chunks) bytes += chunk.text.size();
      keep = written_bytes_ + bytes <= kWrittenBudget;
      base = index_base_;
    }
    const auto& identity = item.identity;
    auto lowered = std::make_shared<std::vector<SearchableChunk>>();
    lowered->reserve(item.chunks.size());
    for (auto& chunk : item.chunks)
      lowered->push_back(SearchableChunk{.id = std::move(chunk.id),
                                         .page = chunk.page,
                                         .section = std::move(chunk.section),
                                         .text = LoweredText(chunk.text)});
    // A save waits for this thread; the lock keeps a save that does not
    // (a catalog upgraded on reading) off the segment meanwhile.
    std::unique_lock segment_lock(written_mutex_);
    if (written_segment_bytes_ + bytes > kWrittenSegmentBudget) written_segment_usable_ = false;
    if (written_segment_usable_ && !written_segment_ && base) {
      if (auto writer = SearchSnapshotWriter::create(*base)) {
        written_segment_.emplace(std::move(*writer));
        written_filter_.emplace(kWrittenBuckets, kWrittenGrowth);
      }
    }
    if (!identity || !written_segment_) written_segment_usable_ = false;
    if (!written_segment_usable_) {
      // Of no use to the save now: its file and filter go at once.
      written_segment_.reset();
      written_filter_.reset();
    }
    if (written_segment_usable_) {
      written_segment_bytes_ += bytes;
      written_segment_->begin_source(
          {.id = item.source_id, .name = item.name, .library = item.library, .index_path = item.relative, .index = identity});
      for (const auto& chunk : *lowered) {
        written_segment_->add_chunk(chunk.id, chunk.text.lowered(), chunk.text.changes(),
                                    chunk.section ? std::optional<std::string_view>(*chunk.section) : std::nullopt,
                                    chunk.page);
        written_filter_->add(chunk.text.lowered());
      }
      written_order_.push_back({.id = item.source_id,
                                .name = item.name,
                                .library = item.library,
                                .relative = item.relative,
                                .identity = *identity});
    }
    // In the segment, the chunks serve the save from there: kept in memory
    // as well, they would only add to an import's peak.
    const bool in_segment = written_segment_usable_;
    segment_lock.unlock();
    std::lock_guard lock(mutex_);
    spent_chunks_.push_back(std::move(item.chunks));
    auto it = written_.find(item.source_id);
    if (it == written_.end() || !identity) continue;
    it->second.identity = *identity;
    if (!keep || in_segment) continue;
    it->second.chunks = std::move(lowered);
    it->second.bytes = bytes;
    written_bytes_ += bytes;
  }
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

std::shared_ptr<const SearchSnapshot> ChunkCache::place_segment(SearchSnapshotWriter& writer,
                                                                SearchSnapshotWriter::Filter filter, bool sync) {
  std::filesystem::path base;
  {
    std::lock_guard lock(mutex_);
    if (!index_base_) return nullptr;
    base = *index_base_;
  }
  auto finished = writer.finish(std::move(filter), sync);
  if (!finished) return nullptr;
  auto path = index_segment_path(base, finished->uid);
  if (std::rename(finished->temp.c_str(), path.c_str()) != 0) {
    ::unlink(finished->temp.c_str());
    return nullptr;
  }
  auto snapshot = SearchSnapshot::open(path);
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
  {
    // What was written is in memory, and in a filter, once lowered.
    std::unique_lock lock(mutex_);
    lowered_.wait(lock, [&] { return !lowering_; });
  }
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

  // What the lowering thread wrote serves when the save needs those very
  // sources, in that order, from those very files: the usual import.
  std::lock_guard segment_lock(written_mutex_);
  auto written_fits = [&] {
    if (!written_segment_usable_ || !written_segment_ || written_order_.size() != missing.size()) return false;
    for (size_t i = 0; i < missing.size(); ++i) {
      const auto& source = *missing[i].second;
      const auto& written = written_order_[i];
      if (source.id != written.id || source.name != written.name || source.libraryId != written.library ||
          source.indexRelPath != written.relative)
        return false;
      auto path = resolve_store_path(store, written.relative);
      if (!path || stat_identity(*path) != written.identity) return false;
    }
    return true;
  };
  if (!missing.empty() && written_fits()) {
    IndexSegment added;
    for (const auto& [place, source] : missing) added.ranks.push_back(place);
    added.snapshot = place_segment(*written_segment_, {.built = &*written_filter_, .make = false},
                                   /*sync=*/false);
    written_segment_.reset();
    if (!added.snapshot) return update;
    update->files.push_back(index_segment_path(base, added.snapshot->uid()));
    next->segments.push_back(std::move(added));
    missing.clear();
  }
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
    // Its filter is made in the background: a search meanwhile reads every
    // chunk of it, from memory.
    if (fresh->bytes > 0) added.fresh = std::move(fresh);
    added.snapshot = place_segment(*writer, {.built = nullptr, .make = false}, /*sync=*/false);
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
  size_t saved_bytes = 0;
  if (!saved) {
    for (const auto& file : update->files) ::unlink(file.c_str());
  } else {
    auto identity = stat_identity(store.root() / "catalog.json");
    bool placed = false;
    if (update->next && identity) {
      update->next->catalog = *identity;
      placed = install_locked(update->next);
      // What this save wrote is read and checked now, while the save
      // answers anyway: the search that usually follows an import would
      // otherwise pay for every first page it reads.
      std::optional<std::filesystem::path> base;
      if (placed) {
        std::lock_guard lock(mutex_);
        base = index_base_;
      }
      if (base)
        for (const auto& segment : update->next->segments)
          if (!segment.snapshot->warmed() &&
              std::ranges::find(update->files, index_segment_path(*base, segment.snapshot->uid())) !=
                  update->files.end())
            segment.snapshot->warm();
    } else {
      for (const auto& file : update->files) ::unlink(file.c_str());
    }
    std::lock_guard lock(mutex_);
    if (!placed) {
      drop_index_locked();
      if (index_base_) remove_search_index_head(*index_base_);
    }
    saved_bytes = written_bytes_;
    written_.clear();
    written_bytes_ = 0;
  }
  // The import's filter lists are many blocks: freed after the answer.
  std::shared_ptr<ChunkFilter::Builder> spent_filter;
  {
    std::lock_guard segment_lock(written_mutex_);
    std::lock_guard lock(mutex_);
    updating_ = false;
    written_segment_.reset();
    if (written_filter_) spent_filter = std::make_shared<ChunkFilter::Builder>(std::move(*written_filter_));
    written_filter_.reset();
    written_order_.clear();
    written_segment_bytes_ = 0;
    written_segment_usable_ = true;
  }
  updated_.notify_all();
  bool more, trim = false;
  std::vector<std::vector<KnowledgeChunk>> spent;
  {
    std::lock_guard lock(mutex_);
    spent.swap(spent_chunks_);
    more = !index_ || segments_to_merge(*index_).has_value() ||
           std::ranges::any_of(index_->segments, [](const IndexSegment& s) { return !s.snapshot->warmed(); });
    if (saved && (untrimmed_bytes_ += saved_bytes) >= kTrimAfterSavedBytes) {
      untrimmed_bytes_ = 0;
      trim = true;
    }
  }
  update->lock.unlock();
  spent.clear();
  // Saves' chunks, lowered texts and filter lists are many small blocks:
  // over the batches of a large import, what they leave free would stay
  // with the process until it is idle. A trim now and then, not per save:
  // each costs every thread a TLB flush and the next batch fresh pages.
  // Not on this thread: the save answers a request.
  if (spent_filter) {
    support::release_in_background(std::move(spent_filter), trim);
  } else if (trim) {
    support::trim_heap_in_background();
  }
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
    before = take_index_locked(std::move(index));
    earlier_.reset();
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

std::shared_ptr<const SearchIndex> ChunkCache::take_index_locked(std::shared_ptr<const SearchIndex> index) {
  auto before = std::move(index_);
  index_ = std::move(index);
  index_stale_ = false;
  index_missed_.reset();
  earlier_checked_.clear();
  // The index holds every chunk: parsed copies would only double memory.
  files_.clear();
  sources_.clear();
  return before;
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

void ChunkCache::share_index(std::filesystem::path path, bool background) {
  {
    std::lock_guard lock(mutex_);
    if (index_base_ == path && background_ == background) return;
  }
  use_index(std::move(path), background);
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
    if (auto before = take_index_locked(std::move(read))) earlier_ = std::move(before);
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
  whole.snapshot = place_segment(*writer, {.built = nullptr, .make = true}, /*sync=*/true);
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
  IndexSegment merged{.snapshot = place_segment(*writer, {.built = nullptr, .make = true}, /*sync=*/true),
                      .fresh = nullptr,
                      .ranks = {},
                      .level = level,
                      .live_chunks = 0};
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
  auto end_job = [this] {
    std::lock_guard lock(mutex_);
    job_running_ = false;
    job_again_ = false;
    job_done_.notify_all();
  };
  // A job that fails (memory ran out) ends as one that found nothing to do.
  auto failed = [end_job](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    end_job();
  };
  // Searches go on without it; a later change asks again.
  if (!support::try_start_detached([this, store] { run_jobs(store); }, failed)) end_job();
}

void ChunkCache::run_jobs(const KnowledgeStore& store) {
  // Background work: it gives way to the app's other threads (which share
  // one share of the processor with it).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kJobNice);
  bool worked_at_all = false;
  for (;;) {
    bool worked = false, waits = false;
    if (auto index = current_index(store)) {
      // What a save just wrote is read once first: the next search finds it mapped.
      for (const auto& segment : index->segments)
        if (!segment.snapshot->warmed()) segment.snapshot->warm();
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
    worked_at_all = worked_at_all || worked;
    std::unique_lock lock(mutex_);
    if (waits) {
      // A large merge, once the store has been still for a while.
      job_wake_.wait_until(lock, last_save_ + kBusyTime, [&] { return job_again_; });
    } else if (!worked && !job_again_) {
      job_running_ = false;
      job_done_.notify_all();
      lock.unlock();
      // What the merges freed goes back now, not when a search next comes.
      if (worked_at_all) ::malloc_trim(0);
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

}  // namespace knowledge
