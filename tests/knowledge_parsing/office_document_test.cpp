/*
 * Checks the local Office parser. It covers how extract_office_xml_text gathers text runs into
 * lines, and how parse_office_document orders slides and sheets, resolves shared strings and
 * labels each format. It also covers which error text each broken or oversized container gives.
 * The parse helper writes a zip from in-memory entries and unwraps the outer optional, which
 * parse_office_document leaves empty for an extension it does not take. The cap tests cover a
 * single entry, the text a document builds up across sheets, and the inflated size of all entries
 * together; each refusal names the entry that crossed the limit.
 */
#include "knowledge_parsing/engines/office_document.h"

#include <gtest/gtest.h>

#include <fstream>

#include "knowledge_parsing/engines/office_xml.h"
#include "knowledge_parsing/engines/zip_container.h"
#include "knowledge_parsing/zip_fixture.h"
#include "support/temp_dir.h"

using knowledge_parsing::extract_office_xml_text;
using knowledge_parsing::parse_office_document;
using testing_support::docx_body;
using testing_support::write_zip;
using testing_support::ZipEntries;

namespace {

class OfficeTest : public ::testing::Test {
 protected:
  // Parses a container written from the entries.
  support::Result<knowledge_parsing::ParsedDocument> parse(const std::string& ext, const ZipEntries& entries) {
    auto path = dir_ / ("doc." + ext);
    write_zip(path, entries);
    auto outcome = parse_office_document(path, ext);
    EXPECT_TRUE(outcome.has_value());
    return *outcome;
  }
  testing_support::TempDir dir_;
};

// Wraps the text in the minimal slide markup, with the text inside its a:t element.
std::string slide(const std::string& text) {
  return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string sheet(const std::string& rows) {
  return R"(<worksheet xmlns="s"><sheetData>)" + rows + "</sheetData></worksheet>";
}

}  // namespace

TEST(OfficeXmlText, CollectsRunsByTheRules) {
  struct Case {
    const char* name;
    std::string xml;
    std::string expected;
  } cases[] = {
      {"split word gets one space", docx_body("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>"),
       "Hel lo"},
      {"entity stays inside the run", docx_body("<w:p><w:r><w:t>a&amp;b &#x4E2D;&#25991;</w:t></w:r></w:p>"),
       "a&b 中文"},
      {"table row: one line per cell, no blank line",
       docx_body("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r>"
                 "</w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:t>c</w:t></w:r></w:p>"),
       "a\nb\nc"},
      {"text outside t and self-closing elements ignored",
       docx_body("<w:p><w:r><w:instrText>skip</w:instrText><w:t>x</w:t><w:br/><w:t>y</w:t></w:r></w:p>"), "x y"},
      {"all-space run leaves one separating space", docx_body("<w:p><w:r><w:t>a</w:t><w:t>   </w:t><w:t>b</w:t></w:r></w:p>"),
       "a b"},
      {"undeclared prefix still matches by local name", "<x:p><x:t>z</x:t></x:p>", "z"},
  };
  for (const auto& c : cases) {
    // Paragraphs and table rows end a line, and runs within a line are joined by one space. So
    // "Hel" and "lo" become "Hel lo", and each cell's paragraph gets its own line with no blank
    // line between.
    auto text = extract_office_xml_text(c.xml, {"p", "tr"});
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

// An undeclared, a declared or an external entity is refused with the restore-failure prefix
// rather than expanded or loaded; broken XML gets the parse-failure prefix instead.
TEST(OfficeXmlText, RefusesEntitiesAndBrokenXml) {
  struct Case {
    const char* name;
    std::string xml;
    std::string prefix;
  } cases[] = {
      {"undeclared entity in text", docx_body("<w:p><w:t>a &nbsp; b</w:t></w:p>"), "还原 Office 文字失败: "},
      {"declared entity is not expanded",
       "<!DOCTYPE d [<!ENTITY big \"0123456789\">]><d><p><t>&big;&big;</t></p></d>", "还原 Office 文字失败: "},
      {"external entity is never loaded",
       "<!DOCTYPE d [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><d><p><t>&ext;</t></p></d>",
       "还原 Office 文字失败: "},
      {"malformed XML", "<w:p><w:t>a</w:p>", "解析 Office XML 失败: "},
  };
  for (const auto& c : cases) {
    auto text = extract_office_xml_text(c.xml, {"p"});
    ASSERT_FALSE(text) << c.name << " gave " << *text;
    EXPECT_TRUE(text.error().starts_with(c.prefix)) << c.name << ": " << text.error();
  }
}

TEST_F(OfficeTest, DocxTextAndMethod) {
  auto doc = parse("docx", {{"word/document.xml", docx_body("<w:p><w:r><w:t>你好 world</w:t></w:r></w:p>")}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, "你好 world");
  EXPECT_EQ(doc->method, "DOCX 本地结构化解析");
  // DOCX reports no page count.
  EXPECT_FALSE(doc->page_count);
}

TEST_F(OfficeTest, PptxSlidesInNumberOrderWithMarkers) {
  // Slides are sorted by the number in their names (1, 2, 10), the unnumbered slideX goes last,
  // and the rels entry is not a slide. Markers then count 1 to 4 by position, and the empty slide
  // 1 keeps its marker.
  auto doc = parse("pptx", {{"ppt/slides/slide10.xml", slide("ten")},
                            {"ppt/slides/slideX.xml", slide("odd")},
                            {"ppt/slides/slide2.xml", slide("two")},
                            {"ppt/slides/slide1.xml", slide("")},
                            {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text,
            "--- 幻灯片 1 ---\n\n\n--- 幻灯片 2 ---\ntwo\n\n--- 幻灯片 3 ---\nten\n\n--- 幻灯片 4 ---\nodd");
  EXPECT_EQ(doc->page_count, 4u);
  EXPECT_EQ(doc->method, "PPTX 本地结构化解析");
}

TEST_F(OfficeTest, XlsxCellsSharedStringsAndTabs) {
  // Shared string 1 has two runs, which are joined with a space into "be ta".
  std::string shared =
      R"(<sst xmlns="s"><si><t>alpha</t></si><si><r><t>be</t></r><r><t>ta</t></r></si><si><t> g </t></si></sst>)";
  // Row 1 holds shared index 0, an empty cell that adds no tab, and a number. Row 2 holds index 5,
  // which is past the three shared strings and so shows as "5", then index 1 ("be ta"), then an
  // inline string. Cells are tab-joined and rows newline-joined.
  std::string rows =
      R"(<row><c t="s"><v>0</v></c><c/><c><v>42.5</v></c></row>)"
      R"(<row><c t="s"><v>5</v></c><c t="s"><v>1</v></c><c t="inlineStr"><is><t>inline</t></is></c></row>)";
  auto doc = parse("xlsx", {{"xl/sharedStrings.xml", shared}, {"xl/worksheets/sheet1.xml", sheet(rows)}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, "--- 工作表 1 ---\nalpha\t42.5\n5\tbe ta\tinline");
  EXPECT_EQ(doc->page_count, 1u);
  EXPECT_EQ(doc->method, "XLSX 本地结构化解析");
}

TEST_F(OfficeTest, XlsxWithoutSharedStringsShowsIndexes) {
  // With no shared-strings entry, a shared cell falls back to showing its index.
  auto doc = parse("xlsx", {{"xl/worksheets/sheet1.xml", sheet(R"(<row><c t="s"><v>3</v></c></row>)")}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, "--- 工作表 1 ---\n3");
}

TEST_F(OfficeTest, FailureTexts) {
  // One entry is a single byte over the entry cap; the other is a valid body padded with trailing
  // spaces to exactly the cap, and it must still be read.
  std::string big(knowledge_parsing::kOfficeEntryCap + 1, ' ');
  std::string exact = docx_body("<w:p><w:t>ok</w:t></w:p>");
  exact.resize(knowledge_parsing::kOfficeEntryCap, ' ');
  struct Case {
    const char* name;
    std::string ext;
    ZipEntries entries;
    std::string expected;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"docx without document part", "docx", {{"x.xml", "<a/>"}}, "文档缺少 word/document.xml: "},
      {"only empty paragraphs", "docx", {{"word/document.xml", docx_body("<w:p/><w:p></w:p>")}}, "文档中没有可提取文字"},
      {"entry over 24 MiB", "docx", {{"word/document.xml", big}}, "word/document.xml 内容过大，已停止解析"},
      {"invalid UTF-8", "docx", {{"word/document.xml", "<a>\xff</a>"}}, "读取 word/document.xml 失败: "},
      {"no slides", "pptx", {{"ppt/presentation.xml", "<a/>"}}, "PPTX 中没有幻灯片"},
      {"no sheets", "xlsx", {{"xl/workbook.xml", "<a/>"}}, "XLSX 中没有工作表"},
      {"broken sheet", "xlsx", {{"xl/worksheets/sheet1.xml", "<row>"}}, "解析 XLSX 工作表失败: "},
      {"broken shared strings", "xlsx",
       {{"xl/sharedStrings.xml", "<sst><si>"}, {"xl/worksheets/sheet1.xml", sheet("")}}, "解析 XLSX 共享文字失败: "},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.ext, c.entries);
    ASSERT_FALSE(doc) << c.name;
    // Expectations ending in ": " are prefixes, since more text follows them in the error.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(doc.error().starts_with(c.expected)) << c.name << ": " << doc.error();
    else
      EXPECT_EQ(doc.error(), c.expected) << c.name;
  }
  auto ok = parse("docx", {{"word/document.xml", exact}});
  ASSERT_TRUE(ok) << "exactly 24 MiB is read: " << ok.error();
  EXPECT_EQ(ok->text, "ok");
}

TEST_F(OfficeTest, ContainerErrorsAndDeclinedExtensions) {
  // A PDF is not taken at all, so the outer optional is empty; a missing file or a non-zip file is
  // taken and then fails inside.
  EXPECT_FALSE(parse_office_document(dir_ / "a.pdf", "pdf").has_value());
  auto missing = parse_office_document(dir_ / "none.docx", "docx");
  ASSERT_TRUE(missing && !*missing);
  EXPECT_TRUE(missing->error().starts_with("打开 Office 文档失败: ")) << missing->error();
  std::ofstream(dir_ / "junk.docx") << "this is not a zip";
  auto junk = parse_office_document(dir_ / "junk.docx", "docx");
  ASSERT_TRUE(junk && !*junk);
  EXPECT_TRUE(junk->error().starts_with("Office 文档容器损坏: ")) << junk->error();
}

TEST_F(OfficeTest, ZipBombIsStoppedByTheDeclaredSizeCap) {
  // 32 MiB of zeros compresses to a few tens of KiB.
  auto doc = parse("docx", {{"word/document.xml", std::string(32u << 20, '\0')}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "word/document.xml 内容过大，已停止解析");
}

// A small container must not cost more than a bounded amount: many entries
// each under their own cap, or shared strings named over and over, are
// stopped at the document's caps with the entry that crossed them.
TEST_F(OfficeTest, WholeDocumentCaps) {
  // Each shared string is 1 MiB, and cells(n) names string 0 n times, so a sheet's text is about n
  // MiB while its own XML stays small.
  const std::string mib(1024 * 1024, 'x');
  auto cells = [](int count) {
    std::string row = "<row>";
    for (int i = 0; i < count; ++i) row += R"(<c t="s"><v>0</v></c>)";
    return sheet(row + "</row>");
  };
  const std::string shared = "<sst><si><t>" + mib + "</t></si></sst>";
  struct Case {
    const char* name;
    std::string ext;
    ZipEntries entries;
    std::string expected;  // the refusal, or empty when the document is read
  } cases[] = {
      {"one sheet naming a long shared string 33 times", "xlsx",
       {{"xl/sharedStrings.xml", shared}, {"xl/worksheets/sheet1.xml", cells(33)}},
       "xl/worksheets/sheet1.xml 内容过大，已停止解析"},
      {"sheets that pass the text cap together", "xlsx",
       {{"xl/sharedStrings.xml", shared},
        {"xl/worksheets/sheet1.xml", cells(20)},
        {"xl/worksheets/sheet2.xml", cells(15)}},
       "xl/worksheets/sheet2.xml 内容过大，已停止解析"},
      {"sheets just under the text cap", "xlsx",
       {{"xl/sharedStrings.xml", shared},
        {"xl/worksheets/sheet1.xml", cells(20)},
        {"xl/worksheets/sheet2.xml", cells(11)}},
       ""},
  };
  // 33 MiB from one sheet is refused at sheet1, and 20 plus 15 MiB is refused at sheet2, where the
  // sum crosses. 20 plus 11 MiB is read, and its text must stay within 32 MiB.
  for (const auto& c : cases) {
    auto doc = parse(c.ext, c.entries);
    if (c.expected.empty()) {
      ASSERT_TRUE(doc) << c.name << ": " << doc.error();
      EXPECT_LE(doc->text.size(), 32u * 1024 * 1024) << c.name;
    } else {
      ASSERT_FALSE(doc) << c.name << ": " << doc->text.size() << " bytes of text";
      EXPECT_EQ(doc.error(), c.expected) << c.name;
    }
  }
}

// Each slide is 23 MiB, under the 24 MiB entry cap. Eleven slides inflate to 253 MiB, under 256
// MiB, while twelve reach 276 MiB.
TEST_F(OfficeTest, EntriesThatInflatePast256MiBTogether) {
  // Slides of 23 MiB each, one buffer behind every entry: 11 stay under the
  // total, the 12th takes it past.
  std::string padded = slide("page");
  padded.resize(23u * 1024 * 1024, ' ');
  auto write_slides = [&](const std::filesystem::path& path, int count) {
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(archive, nullptr);
    for (int i = 1; i <= count; ++i) {
      // The source points at padded's buffer and does not free it, so padded must outlive
      // zip_close.
      zip_source_t* source = zip_source_buffer(archive, padded.data(), padded.size(), 0);
      ASSERT_GE(zip_file_add(archive, ("ppt/slides/slide" + std::to_string(i) + ".xml").c_str(), source, 0), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
  };
  write_slides(dir_ / "twelve.pptx", 12);
  auto twelve = parse_office_document(dir_ / "twelve.pptx", "pptx");
  // The outer optional holds a failed Result naming the twelfth slide, the one that took the total
  // past 256 MiB.
  ASSERT_TRUE(twelve && !*twelve);
  EXPECT_EQ(twelve->error(), "ppt/slides/slide12.xml 内容过大，已停止解析");

  write_slides(dir_ / "eleven.pptx", 11);
  auto eleven = parse_office_document(dir_ / "eleven.pptx", "pptx");
  ASSERT_TRUE(eleven && *eleven) << eleven->error();
  EXPECT_EQ((*eleven)->page_count, 11u);
}

// libxml2 alone refuses a text node over 10 MB; an entry may hold 24 MiB.
TEST_F(OfficeTest, ALongRunInsideTheEntryCapIsRead) {
  // 11 MiB in one text run is past libxml2's 10 MB text node limit but under the entry cap, and it
  // must come back whole.
  std::string run(11u * 1024 * 1024, 'a');
  auto doc = parse("docx", {{"word/document.xml", docx_body("<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p>")}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, run);
}

// Entities nested ten times over in an attribute: libxml2's guard against
// exponential expansion stays on for a document with a DTD.
TEST(OfficeXmlText, NestedEntitiesStayRefused) {
  // l0 is 10 characters, and each of l1 to l6 holds ten references to the one before. So l6 would
  // expand to 10 to the sixth times 10, ten million characters; used inside an attribute, it must
  // still be refused.
  std::string dtd = R"(<!DOCTYPE w:document [<!ENTITY l0 "laughlaugh">)";
  for (int i = 1; i <= 6; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  std::string xml = R"(<?xml version="1.0"?>)" + dtd +
                    R"(]><w:document xmlns:w="w" w:x="&l6;"><w:p><w:t>hi</w:t></w:p></w:document>)";
  auto text = extract_office_xml_text(xml, {"p"});
  ASSERT_FALSE(text) << "ten million characters of expansion were accepted";
  EXPECT_TRUE(text.error().starts_with("还原 Office 文字失败: ")) << text.error();
}
