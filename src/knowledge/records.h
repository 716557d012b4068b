#pragma once
// The records of the knowledge catalog ("catalog.json") and of the legacy
// single-library "index.json". Members carry their JSON key names; the
// member lists in record_fields.h fix the order they are written in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge {

inline constexpr uint32_t kCatalogVersion = 3;

// Source statuses; only "ready" sources are searched and chunked.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusNeedsOcr = "needs-ocr";
// No parser reads the file; when the file itself is why (too large, not
// UTF-8, locked by a password), the summary says so and no retry helps.
inline constexpr std::string_view kStatusNeedsParser = "needs-parser";
// The text step itself failed (timed out, over its budget or memory limit,
// its worker ended or missing, the file unreadable); the summary says how.
// Reprocess retries it.
inline constexpr std::string_view kStatusFailed = "failed";
// The text is stored but its chunk index could not be written (a full disk);
// indexed again at the next start or import, or by a reprocess.
inline constexpr std::string_view kStatusNeedsIndex = "needs-index";

struct KnowledgeLibrary {
  static constexpr std::string_view kJsonName = "KnowledgeLibrary";
  std::string id;
  std::string name;
  std::string description;
  std::string storage = "local";
  // Carried through unchanged; nothing sets it.
  std::optional<std::string> vyraSpaceId;
  uint64_t createdAt = 0;
  uint64_t updatedAt = 0;
  friend bool operator==(const KnowledgeLibrary&, const KnowledgeLibrary&) = default;
};

struct KnowledgeSource {
  static constexpr std::string_view kJsonName = "KnowledgeSource";
  std::string id;
  std::string libraryId;
  std::string name;
  std::string extension;
  uint64_t sizeBytes = 0;
  uint64_t charCount = 0;
  std::string status;
  std::string summary;
  std::string parseMethod;
  std::optional<uint64_t> pageCount;
  uint64_t chunkCount = 0;
  std::optional<uint64_t> processedAt;
  uint64_t createdAt = 0;
  std::string sourcePath;
  // Relative to the knowledge folder, '/'-separated; always turned into a
  // real path through resolve_store_path.
  std::string storageRelPath;
  std::optional<std::string> contentRelPath;
  std::optional<std::string> indexRelPath;
  friend bool operator==(const KnowledgeSource&, const KnowledgeSource&) = default;
};

struct CardCitation {
  static constexpr std::string_view kJsonName = "CardCitation";
  std::string sourceId;
  std::string sourceName;
  std::string chunkId;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  std::string quote;
  friend bool operator==(const CardCitation&, const CardCitation&) = default;
};

struct KnowledgeCard {
  static constexpr std::string_view kJsonName = "KnowledgeCard";
  std::string id;
  std::string libraryId;
  std::optional<std::string> sourceId;
  std::string title;
  std::string content;
  std::string summary;
  std::vector<std::string> keyPoints;
  std::vector<std::string> tags;
  std::vector<CardCitation> citations;
  std::string analysisNote;
  // Cards written before generators were recorded read as this one.
  std::string generator = "local-structure";
  std::string status;
  uint64_t createdAt = 0;
  uint64_t updatedAt = 0;
  friend bool operator==(const KnowledgeCard&, const KnowledgeCard&) = default;
};

struct Catalog {
  static constexpr std::string_view kJsonName = "Catalog";
  uint32_t version = kCatalogVersion;
  std::vector<KnowledgeLibrary> libraries;
  std::vector<KnowledgeSource> sources;
  std::vector<KnowledgeCard> cards;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// One element of the legacy "index.json" array; every member is required.
struct LegacyDocument {
  static constexpr std::string_view kJsonName = "LegacyDocument";
  std::string id;
  std::string name;
  std::string extension;
  uint64_t sizeBytes = 0;
  uint64_t charCount = 0;
  std::string status;
  std::string summary;
  uint64_t createdAt = 0;
  std::string sourcePath;
  std::string storedName;
  friend bool operator==(const LegacyDocument&, const LegacyDocument&) = default;
};

// A fresh random record id: a version-4 UUID as 32 lower-case hex digits.
std::string format_record_id();

}  // namespace knowledge
