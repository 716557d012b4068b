/*
 * Reads and writes a source's chunk index, and gives back a source's chunks. write_chunk_index
 * cuts the text with chunk_source_text, turns the index into compact JSON, writes it to a
 * temporary file in the library's index folder, commits it under the source id, and then gives the
 * chunks to the store's chunk cache. load_source_chunks uses a recorded index only when its
 * version is kChunkIndexVersion; otherwise it reads the stored text, requires valid UTF-8 and cuts
 * it again. Every failure comes back as a support::Result that names the failing step.
 */
#include "knowledge/chunk_index.h"

#include <exception>

#include <fmt/format.h>

#include "knowledge/chunk_cache.h"
#include "knowledge/chunker.h"
#include "knowledge/record_json.h"
#include "knowledge/strict_json.h"
#include "support/files.h"

namespace knowledge {

std::string chunk_index_text(const ChunkIndex& index) { return support::dump_json(record_to_json(index)); }

support::Result<ChunkIndex> parse_chunk_index(std::string_view text) {
  auto doc = TRY(parse_strict_json(text));
  return record_from_json<ChunkIndex>(doc);
}

support::Result<WrittenChunkIndex> write_chunk_index(const KnowledgeStore& store, const KnowledgeSource& source,
                                                     std::string_view text) {
  // The relative path is both where the file goes and the indexRelPath returned; resolving it
  // first makes an unsafe path fail before any folder is opened or file staged.
  auto relative = fmt::format("libraries/{}/index/{}.json", source.libraryId, source.id);
  auto path = TRY(resolve_store_path(store, relative));

  auto folder = open_store_folder(store, fmt::format("libraries/{}/index", source.libraryId), true);
  if (!folder) return support::fail(fmt::format("创建知识索引目录失败: {}", folder.error()));

  // Stamping the current version is what lets load_source_chunks accept this file later; a file
  // from another version is ignored and the text is cut again.
  ChunkIndex index{.version = kChunkIndexVersion, .sourceId = source.id, .chunks = chunk_source_text(source, text)};
  std::string bytes;
  // Serialising can throw; the exception is turned into an error so that nothing is staged.
  try {
    bytes = chunk_index_text(index);
  } catch (const std::exception& e) {
    return support::fail(fmt::format("序列化知识索引失败: {}", e.what()));
  }

  // If creating the staged file fails, nothing is written and its error is reported as the save
  // failure. The old index keeps its name until commit renames the temporary file over it.
  auto staged = support::StagedFile::create(folder->get(), fmt::format("{}.json.tmp", source.id), 0666);
  auto written = staged ? staged->write_and_close(bytes) : support::fail(staged.error());
  if (!written) return support::fail(fmt::format("保存知识索引失败: {}", written.error()));
  if (auto committed = staged->commit(fmt::format("{}.json", source.id)); !committed)
    return support::fail(fmt::format("提交知识索引失败: {}", committed.error()));
  // The count is read before the chunks are moved into the cache, because the move leaves
  // index.chunks without a usable size.
  const uint64_t count = index.chunks.size();
  store.chunk_cache().note_index_written(store, source, relative, path, std::move(index.chunks));
  return WrittenChunkIndex{.indexRelPath = std::move(relative), .chunkCount = count};
}

support::Result<std::optional<std::filesystem::path>> existing_index_path(const KnowledgeStore& store,
                                                                         const KnowledgeSource& source) {
  // An unrecorded index, or a recorded one that no longer exists, gives none rather than an error,
  // so the caller falls back to the text.
  if (!source.indexRelPath) return std::nullopt;
  auto path = TRY(resolve_store_path(store, *source.indexRelPath));
  if (!stat_identity(path)) return std::nullopt;
  return path;
}

support::Result<ChunkIndex> read_chunk_index_file(const std::filesystem::path& path, FileIdentity* identity) {
  auto file = read_identified_file(path);
  if (!file) return support::fail(fmt::format("读取知识索引失败: {}", file.error()));
  // The identity is set before parsing, so a damaged index still reports the identity of the file
  // that was read.
  if (identity) *identity = file->identity;
  auto index = parse_chunk_index(file->bytes);
  if (!index) return support::fail(fmt::format("知识索引损坏: {}", index.error()));
  return index;
}

support::Result<std::filesystem::path> source_text_path(const KnowledgeStore& store, const KnowledgeSource& source) {
  if (!source.contentRelPath) return support::fail("来源尚未完成文字识别");
  return resolve_store_path(store, *source.contentRelPath);
}

support::Result<std::string> read_source_text_file(const std::filesystem::path& path, FileIdentity* identity) {
  auto file = read_identified_file(path);
  if (!file) return support::fail(fmt::format("读取来源文本失败: {}", file.error()));
  if (!support::is_valid_utf8(file->bytes)) return support::fail("读取来源文本失败: stream did not contain valid UTF-8");
  if (identity) *identity = file->identity;
  return std::move(file->bytes);
}

support::Result<std::vector<KnowledgeChunk>> load_source_chunks(const KnowledgeStore& store,
                                                                const KnowledgeSource& source) {
  if (auto index_path = TRY(existing_index_path(store, source))) {
    // A damaged index is an error, not a reason to cut the text again.
    auto index = TRY(read_chunk_index_file(*index_path));
    // A readable index of another version falls through to cutting the stored text again.
    if (index.version == kChunkIndexVersion) return std::move(index.chunks);
  }
  auto text_path = TRY(source_text_path(store, source));
  return chunk_source_text(source, TRY(read_source_text_file(text_path)));
}

}  // namespace knowledge
