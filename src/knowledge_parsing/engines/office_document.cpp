/*
 * Opens the file as a zip container and runs the parser chosen by its extension, which pulls the
 * text out of the document's XML parts. A DOCX is one part, read with a line break after each
 * paragraph and each table row. PPTX slides and XLSX sheets are numbered parts read in order, and
 * append_piece joins them: each piece gets a marker line with its 1-based number, and the pieces
 * are split by blank lines. An XLSX first loads its shared strings, which sheet cells point into.
 * finish rejects text that is empty after trimming and records the slide or sheet count; a DOCX
 * has no count.
 */
#include "knowledge_parsing/engines/office_document.h"

#include <algorithm>

#include <fmt/format.h>

#include "knowledge_parsing/engines/office_xml.h"
#include "knowledge_parsing/engines/zip_container.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "support/files.h"

namespace knowledge_parsing {
namespace {

constexpr std::string_view kDocxMethod = "DOCX 本地结构化解析";
constexpr std::string_view kPptxMethod = "PPTX 本地结构化解析";
constexpr std::string_view kXlsxMethod = "XLSX 本地结构化解析";
// Shared strings are not one of the per-part entries, but a workbook must not
// be able to declare unbounded text either.
constexpr uint64_t kSharedStringsCap = 96ull * 1024 * 1024;
// The text of one document, all slides or sheets together.
constexpr size_t kDocumentTextCap = kMaxDocumentTextBytes;

std::string too_large_text(const std::string& entry) { return fmt::format("{} 内容过大，已停止解析", entry); }

// Appends a slide's or sheet's piece; the entry that takes the document past
// its text cap stops the parse.
support::Status append_piece(std::string& text, std::string_view marker, size_t number, std::string_view piece,
                             const std::string& entry) {
  // A blank line goes only between pieces, so the first marker starts the text.
  if (!text.empty()) text += "\n\n";
  text += fmt::format("--- {} {} ---\n", marker, number);
  // The marker is already appended, so its bytes count toward the cap. Testing piece.size() first
  // keeps kDocumentTextCap - piece.size() from wrapping below zero. Example: with a cap of 100,
  // text at 90 after the marker and a 15-byte piece, 90 > 85 fails.
  if (piece.size() > kDocumentTextCap || text.size() > kDocumentTextCap - piece.size())
    return support::fail(too_large_text(entry));
  text += piece;
  return {};
}

support::Result<ParsedDocument> finish(std::string text, std::optional<uint64_t> pages, std::string_view method) {
  if (support::trim_unicode(text).empty()) return support::fail("文档中没有可提取文字");
  return ParsedDocument{pages, std::move(text), std::string(method)};
}

support::Result<ParsedDocument> parse_docx(const ZipContainer& zip) {
  std::string xml = TRY(read_zip_entry_text(zip, "word/document.xml"));
  std::string text = TRY(extract_office_xml_text(xml, {"p", "tr"}));
  return finish(std::move(text), std::nullopt, kDocxMethod);
}

support::Result<ParsedDocument> parse_pptx(const ZipContainer& zip) {
  auto slides = list_numbered_parts(zip, "ppt/slides/slide");
  if (slides.empty()) return support::fail("PPTX 中没有幻灯片");
  std::string text;
  for (size_t i = 0; i < slides.size(); ++i) {
    std::string xml = TRY(read_zip_entry_text(zip, slides[i]));
    std::string piece = TRY(extract_office_xml_text(xml, {"p"}));
    TRY(append_piece(text, "幻灯片", i + 1, piece, slides[i]));
  }
  return finish(std::move(text), slides.size(), kPptxMethod);
}

support::Result<std::vector<std::string>> read_shared_strings(const ZipContainer& zip) {
  const std::string name = "xl/sharedStrings.xml";
  auto xml = zip.read_text(name, kSharedStringsCap);
  if (!xml) {
    // A workbook without a shared-strings part gets an empty table, and a cell that points into it
    // keeps its raw value.
    if (xml.error().kind == ZipContainer::ReadFailure::Missing) return std::vector<std::string>{};
    if (xml.error().kind == ZipContainer::ReadFailure::TooLarge)
      return support::fail(fmt::format("读取 XLSX 共享文字失败: {} 内容过大", name));
    return support::fail(fmt::format("读取 XLSX 共享文字失败: {}", xml.error().detail));
  }
  return parse_shared_strings(*xml);
}

support::Result<ParsedDocument> parse_xlsx(const ZipContainer& zip) {
  std::vector<std::string> shared = TRY(read_shared_strings(zip));
  auto sheets = list_numbered_parts(zip, "xl/worksheets/sheet");
  if (sheets.empty()) return support::fail("XLSX 中没有工作表");
  std::string text;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string xml = TRY(read_zip_entry_text(zip, sheets[i]));
    // The sheet may only use the room the earlier sheets left. std::min stops the subtraction from
    // wrapping if the text is already at the cap. Example: cap 100 and 40 bytes so far give the
    // sheet 60.
    auto piece = TRY(extract_sheet_text(xml, shared, kDocumentTextCap - std::min(text.size(), kDocumentTextCap)));
    // No text means this sheet alone passed the remaining room. The check is made before the
    // sheet's marker is counted.
    if (!piece) return support::fail(too_large_text(sheets[i]));
    TRY(append_piece(text, "工作表", i + 1, *piece, sheets[i]));
  }
  return finish(std::move(text), sheets.size(), kXlsxMethod);
}

}  // namespace

std::optional<support::Result<ParsedDocument>> parse_office_document(const std::filesystem::path& path,
                                                                     std::string_view extension) {
  using Parser = support::Result<ParsedDocument> (*)(const ZipContainer&);
  // Only these three extensions choose a parser. Any other gives nullopt, which is not an error,
  // before the file is even opened.
  Parser parser = extension == "docx"   ? parse_docx
                  : extension == "pptx" ? parse_pptx
                  : extension == "xlsx" ? parse_xlsx
                                        : nullptr;
  if (!parser) return std::nullopt;
  auto zip = ZipContainer::open(path);
  // A zip that cannot be opened is this document's error, rewrapped in the document result type.
  if (!zip) return support::Result<ParsedDocument>(std::unexpected(zip.error()));
  return parser(*zip);
}

}  // namespace knowledge_parsing
