#pragma once
// What the application and its text worker (tavo-rizo-parser) say to each
// other over one socket: messages framed by their length, each a list of byte
// strings. A request names one engine step and its arguments; the reply
// carries that step's outcome. The worker serves one request at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_parsing/protocol/parsed_document.h"
#include "support/result.h"

namespace knowledge_parsing {

inline constexpr std::string_view kParserProgramName = "tavo-rizo-parser";
// The worker's one argument: a worker built for another protocol refuses it.
inline constexpr std::string_view kParserProtocol = "tavo-rizo-parser/1";

using Message = std::vector<std::string>;

// Requests: the kind, the TESSDATA_PREFIX the engines are to use ("" when
// unset, else "=" and its value), then the arguments.
inline constexpr std::string_view kOfficeRequest = "office";        // path, extension
inline constexpr std::string_view kPdfTextRequest = "pdf-text";     // path
inline constexpr std::string_view kOcrImageRequest = "ocr-image";  // path
inline constexpr std::string_view kOcrPdfRequest = "ocr-pdf";      // path
inline constexpr std::string_view kOcrPagesRequest = "ocr-pages";   // path, page index...
inline constexpr std::string_view kImageHeaderRequest = "image-header";  // path
inline constexpr std::string_view kLanguagesRequest = "languages";

// Replies: the kind, then its fields.
inline constexpr std::string_view kNoneReply = "none";
inline constexpr std::string_view kErrorReply = "error";        // text
inline constexpr std::string_view kDocumentReply = "document";  // see append_document
inline constexpr std::string_view kPagesReply = "pages";        // reading, layout per page
inline constexpr std::string_view kPageResultsReply = "page-results";  // ("ok" | "error", text) per page
inline constexpr std::string_view kOkReply = "ok";
inline constexpr std::string_view kLanguagesReply = "languages";  // "1" | "0", engine data folder

// What both sides go by.
inline constexpr int kMaxScannedPages = 120;
inline constexpr std::string_view kUnreadableImageText = "无法读取该图片文件";
inline constexpr std::string_view kLockedPdfText = "PDF 已加密，需要密码才能读取，无法提取文字";

// The worker's data limit (RLIMIT_DATA, set before it starts): no document
// takes it further, and one that reaches it ends the worker with this status.
inline constexpr uint64_t kParserMemoryLimitBytes = 1ull << 30;
inline constexpr int kParserOutOfMemoryExit = 86;
inline constexpr std::string_view kParserOutOfMemoryText = "文字提取所需内存超过 1 GB 上限，已停止解析";

struct LanguageProbe {
  bool present = false;  // a reader can be made: the library with its chi_sim and eng data
  std::string data_dir;  // the folder the engine read them from, when present
};

inline constexpr uint64_t kMaxRequestBytes = 1ull << 20;
// The largest reply the application takes: more text than any document the
// store should hold (a document's text stops at 32 MiB).
inline constexpr uint64_t kMaxReplyBytes = 256ull << 20;
inline constexpr std::string_view kReplyTooLargeText = "文字提取结果超过 256 MB，已停止解析";
// The text one document may give, as it would be stored: counted while it is
// made, so a document that draws or names the same text again and again stops
// early instead of filling the memory of both processes. The app holds a few
// copies of it on its way to the store: a few hundred MB at most.
inline constexpr uint64_t kMaxDocumentTextBytes = 32ull << 20;
// A PDF's text comes in two readings (reading order and layout), counted together.
inline constexpr uint64_t kMaxPdfTextBytes = 2 * kMaxDocumentTextBytes;
inline constexpr std::string_view kDocumentTextTooLargeText = "文字提取结果超过 32 MB，已停止解析";
// The frame's own length ahead of its fields.
inline constexpr size_t kFrameHeaderBytes = 4;

enum class FrameFailure {
  Closed,     // the peer ended before the message's first byte
  Cut,        // the peer ended within the message
  TooLarge,   // the message declared more than the cap
  Malformed,  // fields that do not add up to the message
  Failed,     // the read itself failed
  TimedOut,   // the deadline passed before the message was whole
};

struct FrameError {
  FrameFailure kind;
  std::string detail;
};

// The message as one frame: its length (4 bytes, little-endian), then each
// field as its length and bytes.
std::string encode_message(const Message& message);
// A frame's body back into its fields.
[[nodiscard]] std::optional<Message> decode_fields(std::string_view body);

// Sends one message whole, with MSG_NOSIGNAL.
[[nodiscard]] support::Status write_message(int socket, const Message& message);
// Reads one message; one that declares more than `cap` bytes is refused
// before anything of it is read. With a deadline, a message not whole by
// then fails as TimedOut.
[[nodiscard]] std::expected<Message, FrameError> read_message(
    int fd, uint64_t cap, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A document's fields: page count ("" for none), text, method, warnings.
void append_document(Message& out, const ParsedDocument& document);
// From fields[from] on; none when they are not a document's.
[[nodiscard]] std::optional<ParsedDocument> read_document(const Message& fields, size_t from);

// Page indexes as decimal fields and back.
std::string index_field(int index);
[[nodiscard]] std::optional<int> read_index_field(std::string_view field);

}  // namespace knowledge_parsing
