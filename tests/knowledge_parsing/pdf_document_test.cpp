#include "knowledge_parsing/pdf_document.h"

#include <gtest/gtest.h>

#include <fstream>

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
    EXPECT_NE((*texts)[i].find(pages[i]), std::string::npos) << i << ": " << (*texts)[i];
}

TEST(PdfText, UnreadableFilesFail) {
  testing_support::TempDir dir;
  std::ofstream(dir / "cut.pdf") << "%PDF-1.7\n";
  EXPECT_FALSE(knowledge_parsing::extract_pdf_page_texts(dir / "cut.pdf"));
  EXPECT_FALSE(knowledge_parsing::extract_pdf_page_texts(dir / "missing.pdf"));
}
