#pragma once
// Parsed chunks of the sources, kept between searches with their candidate
// filter. An entry is used only while its file is the one it was read from:
// index and text files are replaced by rename, so a replaced file is read
// again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/chunk_filter.h"
#include "knowledge/chunks.h"
#include "knowledge/file_identity.h"
#include "knowledge/lowered_text.h"
#include "knowledge/records.h"
#include "support/result.h"

namespace knowledge {

class KnowledgeStore;

// What a search needs of a chunk; hits name the source from the catalog.
struct SearchableChunk {
  std::string id;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  LoweredText text;
};

struct SearchableChunks {
  std::vector<SearchableChunk> chunks;
  ChunkFilter filter;
  size_t memory_bytes() const;
};

class ChunkCache {
 public:
  // What load_source_chunks gives, from memory when the file is unchanged.
  [[nodiscard]] support::Result<std::shared_ptr<const SearchableChunks>> load(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source);

  // A pass over every searchable source: entries it did not load, and that
  // nothing loaded since it began, belong to removed sources.
  uint64_t begin_pass();
  void end_pass(uint64_t pass);

  size_t memory_bytes();

 private:
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const SearchableChunks> chunks;  // null: an index of another version
    uint64_t last_pass = 0;
  };
  // The entry read from this very file, if any.
  std::optional<Entry> find(const std::string& key, const std::optional<FileIdentity>& identity);
  void put(const std::string& key, const FileIdentity& identity, std::shared_ptr<const SearchableChunks> chunks);
  void forget(const std::string& key);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t pass_ = 0;
};

}  // namespace knowledge
