/*
 * Builds a knowledge catalog with two libraries and saves it into the inherited folder's store
 * before each test. The first library holds twelve sources, the second holds two sources and one
 * card. The opener gives that store to the code under test, so the RPC and server tests read this
 * same catalog.
 */
#pragma once
// A knowledge folder with two libraries and a few indexed sources, and the
// opener the MCP server reads it through.
#include "knowledge/knowledge_fixture.h"
#include "knowledge/store.h"
#include "knowledge_bridge/knowledge_tools.h"

namespace knowledge_bridge {

class BridgeFixture : public knowledge::KnowledgeFolderTest {
 protected:
  static constexpr const char* kNotes = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  static constexpr const char* kPapers = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

  void SetUp() override {
    knowledge::Catalog catalog;
    // Notes is created at 1 and updated at 5, papers at 2 and 9, so papers is the newer library by
    // either time.
    catalog.libraries.push_back(library(kNotes, "笔记", "d1", 1, 5));
    catalog.libraries.push_back(library(kPapers, "论文", "", 2, 9));
    // All twelve notes sources contain "retrieval", so a search finds more hits than both the
    // default limit of 5 and the cap of 8.
    for (int i = 0; i < 12; ++i)
      add_source(catalog, "s" + std::to_string(i), kNotes,
                 "检索增强生成 retrieval notes number " + std::to_string(i) + " with more retrieval words");
    // p1 is passed true and p2 false with needs-ocr, so papers counts two sources of which only
    // one is ready.
    add_source(catalog, "p1", kPapers, "retrieval in papers", true);
    add_source(catalog, "p2", kPapers, "waiting for OCR", false, "needs-ocr");
    knowledge::KnowledgeCard card;
    card.id = "c1";
    card.libraryId = kPapers;
    catalog.cards.push_back(card);
    ASSERT_TRUE(knowledge::save_catalog(store_, catalog));
  }

  static knowledge::KnowledgeLibrary library(std::string id, std::string name, std::string description,
                                            uint64_t created, uint64_t updated) {
    knowledge::KnowledgeLibrary l;
    l.id = std::move(id);
    l.name = std::move(name);
    l.description = std::move(description);
    l.createdAt = created;
    l.updatedAt = updated;
    return l;
  }

  // The lambda captures this, so it must not be called after the fixture is gone; every call hands
  // back store_ as a successful result.
  StoreOpener opener() {
    return [this]() -> support::Result<knowledge::KnowledgeStore> { return store_; };
  }
};

}  // namespace knowledge_bridge
