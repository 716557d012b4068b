/*
 * Wraps each engine step the text worker offers in a typed call: it builds the request, picks a
 * time budget, sends both through call_parser and checks the reply's kind and field count before
 * converting it. Budgets grow with the file's size in megabytes or with the number of OCR pages,
 * and each passes through parser_budget, so an environment override replaces it. An error reply
 * with exactly one text field fails the step with that text. A reply of any unexpected kind or
 * shape becomes one unreadable-reply error naming its first field.
 */
#include "knowledge_parsing/parser_calls.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "knowledge_parsing/parser_pool.h"

namespace knowledge_parsing {
namespace {

// The request: kind, this process's TESSDATA_PREFIX, arguments.
Message request(std::string_view kind, std::vector<std::string> args = {}) {
  // A set variable is sent as "=" plus its value, so a variable set to empty ("=") differs from an
  // unset one ("").
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  Message out{std::string(kind), prefix ? "=" + std::string(prefix) : std::string()};
  for (auto& arg : args) out.push_back(std::move(arg));
  return out;
}

using std::chrono::seconds;

// Budgets for a loaded machine, scaled by what the step has to read: the
// file's megabytes for a document, its pages for OCR. Past them the worker
// is ended; a document that takes longer is not one the store can use.
constexpr seconds kBaseBudget{60};
constexpr seconds kPerMegabyte{6};
constexpr seconds kPerOcrPage{15};
constexpr seconds kHeaderBudget{30};

// Example: a 13.5 MiB file shifts down to 13, plus one gives 14, so 60 + 14·6 = 144 seconds. Files
// under 1 MiB, and files stat cannot read (counted as 0), get 66 seconds.
seconds by_size(const std::filesystem::path& path, seconds base) {
  struct stat st {};
  uint64_t megabytes = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) >> 20 : 0;
  return parser_budget(base + kPerMegabyte * static_cast<int64_t>(megabytes + 1));
}

// Example: 3 pages give 60 + 3·15 = 105 seconds before any override.
seconds by_pages(size_t pages) { return parser_budget(kBaseBudget + kPerOcrPage * static_cast<int64_t>(pages)); }

std::unexpected<std::string> unreadable_reply(const Message& reply) {
  return support::fail(
      fmt::format("文字提取进程的回复无法识别: {}", reply.empty() ? std::string("(empty)") : reply[0]));
}

bool is(const Message& reply, std::string_view kind) { return !reply.empty() && reply[0] == kind; }

// Only an error reply with exactly one text field counts here. Other shapes fall through to the
// caller's unreadable-reply check.
std::optional<std::string> error_of(const Message& reply) {
  if (is(reply, kErrorReply) && reply.size() == 2) return reply[1];
  return std::nullopt;
}

// A document reply that read_document rejects, because it has too few fields or a page count that
// is not a whole decimal number, is reported as unreadable.
support::Result<ParsedDocument> document_or_error(const Message& reply) {
  if (auto error = error_of(reply)) return support::fail(*error);
  if (is(reply, kDocumentReply))
    if (auto document = read_document(reply, 1)) return std::move(*document);
  return unreadable_reply(reply);
}

// Only a bare none reply with no further fields is the empty outcome; "none" with extra fields is
// unreadable.
ParseOutcome outcome_of(const Message& reply) {
  if (is(reply, kNoneReply) && reply.size() == 1) return std::nullopt;
  return std::optional<ParsedDocument>(TRY(document_or_error(reply)));
}

}  // namespace

std::optional<support::Result<ParsedDocument>> office_document_in_worker(const std::filesystem::path& path,
                                                                         std::string_view extension) {
  auto reply = call_parser(request(kOfficeRequest, {path.string(), std::string(extension)}),
                           by_size(path, kBaseBudget));
  // A failed call puts an error in the outer optional, which keeps it apart from the bare none
  // that means the worker has no reader for this extension.
  if (!reply) return support::Result<ParsedDocument>(std::unexpected(reply.error()));
  if (is(*reply, kNoneReply) && reply->size() == 1) return std::nullopt;
  return document_or_error(*reply);
}

support::Result<std::optional<std::vector<PdfPageText>>> pdf_page_texts_in_worker(const std::filesystem::path& path) {
  Message reply = TRY(call_parser(request(kPdfTextRequest, {path.string()}), by_size(path, kBaseBudget)));
  // A file the reader cannot open turns to OCR; a failure of its own (over
  // the text budget) is the step's.
  if (is(reply, kNoneReply) && reply.size() == 1) return std::nullopt;
  if (auto error = error_of(reply)) return support::fail(*error);
  // The kind is followed by one (reading, layout) pair per page, so the field count must be odd.
  // Example: two pages give five fields.
  if (!is(reply, kPagesReply) || reply.size() % 2 != 1) return unreadable_reply(reply);
  std::vector<PdfPageText> pages;
  pages.reserve(reply.size() / 2);
  // Fields are moved out of reply, which is not read again.
  for (size_t i = 1; i < reply.size(); i += 2) pages.push_back({std::move(reply[i]), std::move(reply[i + 1])});
  return pages;
}

ParseOutcome recognise_image_in_worker(const std::filesystem::path& path) {
  return outcome_of(TRY(call_parser(request(kOcrImageRequest, {path.string()}), by_size(path, kBaseBudget))));
}

ParseOutcome recognise_pdf_in_worker(const std::filesystem::path& path) {
  // The budget always assumes kMaxScannedPages pages, whatever the file holds: 60 + 120·15 = 1860
  // seconds unless overridden.
  return outcome_of(
      TRY(call_parser(request(kOcrPdfRequest, {path.string()}), by_pages(static_cast<size_t>(kMaxScannedPages)))));
}

std::vector<support::Result<std::string>> recognise_pdf_pages_in_worker(const std::filesystem::path& path,
                                                                        const std::vector<int>& indexes) {
  std::vector<std::string> args{path.string()};
  for (int index : indexes) args.push_back(index_field(index));
  // One request covers every listed page. Example: 4 indexes give 60 + 4·15 = 120 seconds.
  support::Result<Message> checked = call_parser(request(kOcrPagesRequest, std::move(args)), by_pages(indexes.size()));
  // An error reply, or a reply that is not page-results with exactly 1 + 2 fields per index, turns
  // the whole call into one failure.
  if (checked) {
    if (auto error = error_of(*checked))
      checked = support::fail(*error);
    else if (!is(*checked, kPageResultsReply) || checked->size() != 1 + 2 * indexes.size())
      checked = unreadable_reply(*checked);
  }
  std::vector<support::Result<std::string>> pages;
  for (size_t i = 0; i < indexes.size(); ++i) {
    // A failed call is copied to every page, so the result always holds one entry per index, in
    // order.
    if (!checked) {
      pages.push_back(support::fail(checked.error()));
      continue;
    }
    std::string& text = (*checked)[2 + 2 * i];
    // Any status other than "ok" makes the page fail with the text the worker gave.
    if ((*checked)[1 + 2 * i] == kOkReply)
      pages.push_back(std::move(text));
    else
      pages.push_back(support::fail(std::move(text)));
  }
  return pages;
}

support::Status check_image_header_in_worker(const std::filesystem::path& path) {
  // A fixed 30-second budget, since only the header is read, not the whole file.
  Message reply = TRY(call_parser(request(kImageHeaderRequest, {path.string()}), parser_budget(kHeaderBudget)));
  if (auto error = error_of(reply)) return support::fail(*error);
  if (is(reply, kOkReply) && reply.size() == 1) return {};
  return unreadable_reply(reply);
}

support::Result<LanguageProbe> probe_languages_in_worker() {
  Message reply = TRY(call_parser(request(kLanguagesRequest), parser_budget(kBaseBudget)));
  if (auto error = error_of(reply)) return support::fail(*error);
  // The flag must be exactly "1" or "0". Any other value is unreadable rather than read as false.
  if (!is(reply, kLanguagesReply) || reply.size() != 3 || (reply[1] != "1" && reply[1] != "0"))
    return unreadable_reply(reply);
  return LanguageProbe{reply[1] == "1", reply[2]};
}

}  // namespace knowledge_parsing
