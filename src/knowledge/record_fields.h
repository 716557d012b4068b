/*
 * Lists the members of each catalog record in the order a visitor meets them. Each visit_fields
 * overload calls the visitor's required, optional or defaulted for every member, so one list
 * drives both RecordReader and RecordWriter. The reader stops at its first error, so the earliest
 * failing member in list order names the error. Catalog nests the lists of libraries, sources and
 * cards, which recurse into their own overloads.
 */
#pragma once
// The member lists of the catalog records, in the order they are written.
// Each list reads like the record's table: key, then how it may be absent.
#include <concepts>
#include <type_traits>

#include "knowledge/records.h"

namespace knowledge {

// Strips only const, so one overload serves the writer's const record and the reader's mutable
// one; references or volatile records do not match.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Only the presence and type of version are checked here, not its value.
template <class V, RecordOf<Catalog> R>
void visit_fields(V& v, R& r) {
  v.required("version", r.version);
  v.required("libraries", r.libraries);
  v.required("sources", r.sources);
  v.required("cards", r.cards);
}

template <class V, RecordOf<KnowledgeLibrary> R>
void visit_fields(V& v, R& r) {
  v.required("id", r.id);
  v.required("name", r.name);
  v.required("description", r.description);
  v.required("storage", r.storage);
  v.optional("vyraSpaceId", r.vyraSpaceId);
  v.required("createdAt", r.createdAt);
  v.required("updatedAt", r.updatedAt);
}

// A missing chunkCount reads as 0, while pageCount and processedAt read as absent and are written
// as null.
template <class V, RecordOf<KnowledgeSource> R>
void visit_fields(V& v, R& r) {
  v.required("id", r.id);
  v.required("libraryId", r.libraryId);
  v.required("name", r.name);
  v.required("extension", r.extension);
  v.required("sizeBytes", r.sizeBytes);
  v.required("charCount", r.charCount);
  v.required("status", r.status);
  v.required("summary", r.summary);
  v.required("parseMethod", r.parseMethod);
  v.optional("pageCount", r.pageCount);
  v.defaulted("chunkCount", r.chunkCount);
  v.optional("processedAt", r.processedAt);
  v.required("createdAt", r.createdAt);
  v.required("sourcePath", r.sourcePath);
  v.required("storageRelPath", r.storageRelPath);
  v.optional("contentRelPath", r.contentRelPath);
  v.optional("indexRelPath", r.indexRelPath);
}

// Every defaulted member keeps its in-class default when the key is missing, so an old card reads
// with the default generator and empty lists.
template <class V, RecordOf<KnowledgeCard> R>
void visit_fields(V& v, R& r) {
  v.required("id", r.id);
  v.required("libraryId", r.libraryId);
  v.optional("sourceId", r.sourceId);
  v.required("title", r.title);
  v.required("content", r.content);
  v.defaulted("summary", r.summary);
  v.defaulted("keyPoints", r.keyPoints);
  v.defaulted("tags", r.tags);
  v.defaulted("citations", r.citations);
  v.defaulted("analysisNote", r.analysisNote);
  v.defaulted("generator", r.generator);
  v.required("status", r.status);
  v.required("createdAt", r.createdAt);
  v.required("updatedAt", r.updatedAt);
}

template <class V, RecordOf<CardCitation> R>
void visit_fields(V& v, R& r) {
  v.required("sourceId", r.sourceId);
  v.required("sourceName", r.sourceName);
  v.required("chunkId", r.chunkId);
  v.optional("page", r.page);
  v.optional("section", r.section);
  v.defaulted("quote", r.quote);
}

template <class V, RecordOf<LegacyDocument> R>
void visit_fields(V& v, R& r) {
  v.required("id", r.id);
  v.required("name", r.name);
  v.required("extension", r.extension);
  v.required("sizeBytes", r.sizeBytes);
  v.required("charCount", r.charCount);
  v.required("status", r.status);
  v.required("summary", r.summary);
  v.required("createdAt", r.createdAt);
  v.required("sourcePath", r.sourcePath);
  v.required("storedName", r.storedName);
}

}  // namespace knowledge
