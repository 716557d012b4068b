/*
 * Sets what a source records when extraction gave it no text, and tells whether a source already
 * holds text. Each setter writes status, summary and parse method together through set_outcome, so
 * the three fields never disagree. An extraction error is split into lasting and retryable
 * failures, and an empty result is split by file extension.
 */
#include "knowledge/source_outcome.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "knowledge_parsing/source_text.h"

namespace knowledge {
namespace {

// The extension is compared exactly. A source whose stored extension is "PDF" or ".pdf" would
// therefore take the parser branch, not the OCR one.
constexpr std::array<std::string_view, 11> kOcrReadableExtensions = {"pdf",  "png",  "jpg",  "tif",  "bmp", "gif",
                                                                     "jpeg", "heic", "heif", "tiff", "webp"};

void set_outcome(KnowledgeSource& source, std::string_view status, std::string summary, std::string_view method) {
  source.status = status;
  source.summary = std::move(summary);
  source.parseMethod = method;
}

}  // namespace

void set_extraction_error(KnowledgeSource& source, const std::string& error) {
  // A lasting failure keeps the bare error as its summary and waits for a parser. Any other error
  // gets the prefix and the failed status, so a retry stays open.
  if (knowledge_parsing::is_lasting_failure(error)) return set_outcome(source, kStatusNeedsParser, error, "尚未解析");
  set_outcome(source, kStatusFailed, fmt::format("文本提取失败: {}", error), "文本提取失败");
}

void set_nothing_found(KnowledgeSource& source) {
  bool ocr = std::find(kOcrReadableExtensions.begin(), kOcrReadableExtensions.end(), source.extension) !=
             kOcrReadableExtensions.end();
  if (ocr) return set_outcome(source, kStatusNeedsOcr, "没有识别到可用文字，可重试本地 OCR", "OCR 需要重试");
  set_outcome(source, kStatusNeedsParser, "等待 Office 或图片解析器", "尚未解析");
}

void set_content_unwritten(KnowledgeSource& source) {
  set_outcome(source, kStatusNeedsParser, "等待本地解析", "尚未解析");
}

bool source_has_text(const KnowledgeSource& source) {
  return source.status == kStatusReady || source.status == kStatusNeedsIndex;
}

}  // namespace knowledge
