#pragma once
// A knowledge folder on a temporary directory with helpers to lay out
// sources the way import leaves them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/chunk_index.h"
#include "knowledge/store.h"
#include "support/temp_dir.h"

namespace knowledge {

class KnowledgeFolderTest : public ::testing::Test {
 protected:
  KnowledgeFolderTest() : store_(dir_.path()) {}

  void put(const std::string& relative, const std::string& text) {
    auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A source whose text is stored; with `indexed` its chunk index is written.
  KnowledgeSource add_source(Catalog& catalog, const std::string& id, const std::string& library,
                             const std::string& text, bool indexed = true, const std::string& status = "ready") {
    KnowledgeSource s;
    s.id = id;
    s.libraryId = library;
    s.name = id + ".txt";
    s.status = status;
    s.storageRelPath = "libraries/" + library + "/files/" + id + "-" + id + ".txt";
    s.contentRelPath = "libraries/" + library + "/content/" + id + ".txt";
    put(*s.contentRelPath, text);
    if (indexed) {
      auto written = write_chunk_index(store_, s, text);
      EXPECT_TRUE(written) << written.error();
      s.indexRelPath = written->indexRelPath;
      s.chunkCount = written->chunkCount;
    }
    catalog.sources.push_back(s);
    return s;
  }

  testing_support::TempDir dir_;
  KnowledgeStore store_;
};

}  // namespace knowledge
