/*
 * The text worker's request loop. It reads one framed request from a socket, answers it with the
 * engine its kind names, and writes one framed reply before reading the next. A request holds the
 * kind at [0] and the data-prefix field at [1]; the arguments follow from [2]. An engine that
 * throws becomes an error reply and the loop goes on. Memory is handed back after a quiet second,
 * and a reply over the size limit is swapped for an error.
 */
#include "knowledge_parsing/engines/parser_server.h"

#include <malloc.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "knowledge_parsing/engines/office_document.h"
#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/engines/tesseract_ocr.h"
#include "knowledge_parsing/engines/tesseract_reader.h"
#include "support/loopback_exchange.h"

namespace knowledge_parsing {
namespace {

constexpr int kTrimPauseMs = 1000;

Message error_reply(std::string text) { return {std::string(kErrorReply), std::move(text)}; }

Message document_reply(const ParsedDocument& document) {
  Message reply{std::string(kDocumentReply)};
  append_document(reply, document);
  return reply;
}

Message document_or_error(const support::Result<ParsedDocument>& document) {
  return document ? document_reply(*document) : error_reply(document.error());
}

// Nothing found is said as such: the file waits for OCR, not failed.
Message outcome_reply(const ParseOutcome& outcome) {
  if (!outcome) return error_reply(outcome.error());
  if (!*outcome) return {std::string(kNoneReply)};
  return document_reply(**outcome);
}

// The engines read TESSDATA_PREFIX as the application has it now.
void use_data_prefix(const std::string& field) {
  // An empty field removes the variable. Otherwise the field's first byte is skipped and the rest
  // becomes the value.
  if (field.empty())
    ::unsetenv("TESSDATA_PREFIX");
  else
    ::setenv("TESSDATA_PREFIX", field.c_str() + 1, 1);
}

Message answer(std::string_view kind, const std::vector<std::string>& args) {
  // A known kind with too few arguments fails this test and falls through to the unknown-request
  // error at the end.
  auto needs = [&](size_t n) { return args.size() >= n; };
  if (kind == kOfficeRequest && needs(2)) {
    auto document = parse_office_document(args[0], args[1]);
    // A file that is not an Office document gets the none reply, not an error.
    if (!document) return {std::string(kNoneReply)};
    return document_or_error(*document);
  }
  if (kind == kPdfTextRequest && needs(1)) {
    auto pages = extract_pdf_page_texts(args[0]);
    // Only the text budget and a password fail the step; any other failure
    // to read the text layer leaves the file to OCR.
    if (!pages && (pages.error() == kDocumentTextTooLargeText || pages.error() == kLockedPdfText))
      return error_reply(pages.error());
    if (!pages) return {std::string(kNoneReply)};
    Message reply{std::string(kPagesReply)};
    // Each page adds two strings, reading text then layout text, so the reply holds twice as many
    // strings as the document has pages.
    for (auto& page : *pages) {
      reply.push_back(std::move(page.reading));
      reply.push_back(std::move(page.layout));
    }
    return reply;
  }
  if (kind == kOcrImageRequest && needs(1)) return outcome_reply(recognise_image(args[0]));
  if (kind == kOcrPdfRequest && needs(1)) return outcome_reply(recognise_pdf(args[0]));
  if (kind == kOcrPagesRequest && needs(1)) {
    std::vector<int> indexes;
    // One bad index fails the whole request before any page is recognised.
    for (size_t i = 1; i < args.size(); ++i) {
      auto index = read_index_field(args[i]);
      if (!index) return error_reply(fmt::format("无效的页码: {}", args[i]));
      indexes.push_back(*index);
    }
    Message reply{std::string(kPageResultsReply)};
    for (auto& page : recognise_pdf_pages(args[0], indexes)) {
      // Each requested page gives a tag, then its text or its error, in the order asked.
      reply.emplace_back(page ? kOkReply : kErrorReply);
      reply.push_back(page ? std::move(*page) : std::move(page.error()));
    }
    return reply;
  }
  if (kind == kImageHeaderRequest && needs(1)) {
    auto header = check_image_header(args[0]);
    if (!header) return error_reply(header.error());
    return {std::string(kOkReply)};
  }
  if (kind == kLanguagesRequest) {
    auto probe = probe_tesseract_languages();
    return {std::string(kLanguagesReply), probe.present ? "1" : "0", probe.data_dir};
  }
  return error_reply(fmt::format("文字提取进程不认识的请求: {}", kind));
}

}  // namespace

Message answer_parser_request(const Message& request) {
  // Both the kind and the data-prefix field must be present before anything runs.
  if (request.size() < 2) return error_reply("文字提取请求不完整");
  // This is set before the engine runs because the engines read the variable.
  use_data_prefix(request[1]);
  try {
    return answer(request[0], std::vector<std::string>(request.begin() + 2, request.end()));
  } catch (const std::exception& e) {
    return error_reply(fmt::format("文字提取失败: {}", e.what()));
  }
}

int serve_parser_requests(int in, int out) {
  limit_openmp_to_one_thread();
  for (;;) {
    // What the documents held goes back to the system once requests pause,
    // not between two of an import (the next would fault it all in again).
    pollfd waiting{in, POLLIN, 0};
    // Zero means the timeout passed with no request waiting. Ready data or a poll error goes
    // straight to the read, which reports any failure.
    if (::poll(&waiting, 1, kTrimPauseMs) == 0) ::malloc_trim(0);
    auto request = read_message(in, kMaxRequestBytes);
    if (!request) {
      // A closed input is the normal end. Any other read failure ends the worker with 1.
      if (request.error().kind == FrameFailure::Closed) return 0;
      std::fprintf(stderr, "tavo-rizo-parser: cannot read a request: %s\n", request.error().detail.c_str());
      return 1;
    }
    Message reply = answer_parser_request(*request);
    // The request and reply are dropped as soon as they are used, so only the encoded frame stays
    // in memory while it is sent.
    request->clear();
    std::string frame = encode_message(reply);
    reply.clear();
    // The limit counts the payload only, not the frame header. A reply that passes it is never
    // sent; an error reply takes its place.
    if (frame.size() - kFrameHeaderBytes > kMaxReplyBytes)
      frame = encode_message(error_reply(std::string(kReplyTooLargeText)));
    if (auto sent = support::write_all_to_socket(out, frame); !sent) {
      std::fprintf(stderr, "tavo-rizo-parser: cannot answer: %s\n", sent.error().c_str());
      return 1;
    }
  }
}

}  // namespace knowledge_parsing
