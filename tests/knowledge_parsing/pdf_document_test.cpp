#include "knowledge_parsing/engines/pdf_document.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string_view>

#include "knowledge_parsing/engines/parser_server.h"
#include "knowledge_parsing/hostile_pdf.h"
#include "knowledge_parsing/plain_pdf.h"
#include "knowledge_parsing/render_fixture.h"
#include "support/temp_dir.h"

TEST(PdfText, LongDocumentsKeepPageOrder) {
  testing_support::TempDir dir;
  std::vector<std::string> pages;
  for (int i = 1; i <= 70; ++i) pages.push_back("Page number " + std::to_string(i) + " 第" + std::to_string(i) + "页");
  testing_support::write_pdf(dir / "long.pdf", pages, false);
  auto texts = knowledge_parsing::extract_pdf_page_texts(dir / "long.pdf");
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 70u);
  for (size_t i = 0; i < texts->size(); ++i)
    EXPECT_NE((*texts)[i].reading.find(pages[i]), std::string::npos) << i << ": " << (*texts)[i].reading;
}

TEST(PdfText, UnreadableFilesFail) {
  testing_support::TempDir dir;
  std::ofstream(dir / "cut.pdf") << "%PDF-1.7\n";
  EXPECT_FALSE(knowledge_parsing::extract_pdf_page_texts(dir / "cut.pdf"));
  EXPECT_FALSE(knowledge_parsing::extract_pdf_page_texts(dir / "missing.pdf"));
}

// The text budget is counted while pages are read, on one thread or many:
// a document past it fails with its own text, one within it is read whole.
TEST(PdfText, TextPastItsBudgetStopsTheDocument) {
  testing_support::TempDir dir;
  struct Case {
    int pages;
    uint64_t budget;
    bool whole;
  } cases[] = {
      {10, 1u << 20, true},
      {10, 40, false},    // one thread
      {200, 2000, false}, // ranges side by side
      {1, 1, false},
  };
  for (const auto& c : cases) {
    auto pdf = dir / ("p" + std::to_string(c.pages) + ".pdf");
    testing_support::write_plain_pdf(pdf, c.pages, "Line on page");
    auto texts = knowledge_parsing::extract_pdf_page_texts(pdf, c.budget);
    if (c.whole) {
      ASSERT_TRUE(texts) << texts.error();
      EXPECT_EQ(texts->size(), static_cast<size_t>(c.pages));
    } else {
      ASSERT_FALSE(texts) << c.pages << " pages, " << c.budget;
      EXPECT_EQ(texts.error(), knowledge_parsing::kDocumentTextTooLargeText);
    }
  }
}

// What the worker answers for the text layer: pages, an error only for the
// budget and a password, and "none" for a file the reader cannot open or
// whose page tree lacks the pages it declares (left to OCR).
TEST(PdfText, TheWorkerSaysNoneOnlyForAFileItCannotRead) {
  testing_support::TempDir dir;
  std::ofstream(dir / "cut.pdf") << "%PDF-1.7\n";
  testing_support::write_plain_pdf(dir / "plain.pdf", 3, "Line on page");
  testing_support::write_locked_pdf(dir / "locked.pdf");
  testing_support::write_declared_pages_pdf(dir / "declared.pdf", 5000, 5010);
  auto ask = [&](const std::string& name) {
    return knowledge_parsing::answer_parser_request({"pdf-text", "", (dir / name).string()});
  };
  EXPECT_EQ(ask("cut.pdf"), knowledge_parsing::Message{"none"});
  EXPECT_EQ(ask("missing.pdf"), knowledge_parsing::Message{"none"});
  EXPECT_EQ(ask("declared.pdf"), knowledge_parsing::Message{"none"});
  EXPECT_EQ(ask("locked.pdf"), (knowledge_parsing::Message{"error", std::string(knowledge_parsing::kLockedPdfText)}));
  auto plain = ask("plain.pdf");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0], "pages");
  EXPECT_EQ(plain.size(), 7u);
}

using testing_support::without_space;

// Side-by-side columns come out one after the other, each paragraph whole.
TEST(PdfText, TwoColumnPageInReadingOrder) {
  const std::vector<std::string> paragraphs = {
      "Migration of the archive starts with a full backup of every shelf, checked twice by the night staff.",
      "The lattice guard keeps visitors away from the rare books while the shelves are moved to the new wing.",
      "Questions about borrowing during the move go to the help desk, which stays open every weekday morning.",
      "Each crate carries a label with its shelf number, its weight and the name of the person who packed it.",
      "Damaged bindings are set aside for the conservator, who mends them before they return to the reading room.",
      "The catalogue is frozen for two weeks; new arrivals wait in the basement until the move is complete.",
      "迁移期间，所有借阅请求都由服务台统一登记，并在新馆开放后按顺序处理。",
      "Volunteers who help with the boxes receive a free annual pass and a guided tour of the restored hall.",
  };
  testing_support::TempDir dir;
  testing_support::write_flowed_pdf(dir / "columns.pdf", paragraphs, 2, 16);
  auto texts = knowledge_parsing::extract_pdf_page_texts(dir / "columns.pdf");
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 1u);
  std::string reading = without_space((*texts)[0].reading);
  size_t last = 0;
  for (const auto& paragraph : paragraphs) {
    size_t at = reading.find(without_space(paragraph));
    ASSERT_NE(at, std::string::npos) << paragraph << "\nin:\n" << (*texts)[0].reading;
    EXPECT_GE(at, last) << paragraph;
    last = at;
  }
  // The left column must really stand beside the right one.
  EXPECT_EQ(without_space((*texts)[0].layout).find(without_space(paragraphs[0])), std::string::npos)
      << (*texts)[0].layout;
}
