/*
 * Checks the parser framing by passing messages through a local stream socket pair. Each frame
 * starts with a 4-byte little-endian length, and a body that cannot be split into whole fields is
 * refused. Round trips must keep every byte. Broken or oversized frames must fail with the
 * matching FrameFailure kind, and a deadline must end a read that the peer never finishes.
 * Documents must also survive being turned into fields and read back.
 */
#include "knowledge_parsing/protocol/parser_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using knowledge_parsing::FrameFailure;
using knowledge_parsing::Message;

// Both ends of a local stream socket.
struct SocketPair {
  // Each end is -1 once it is closed, so the destructor closes only the ends that are still open.
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    // A failed socketpair is reported but leaves both ends at -1.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

std::string length_bytes(uint32_t n) {
  std::string out;
  // Least significant byte first: 1025 gives the bytes 0x01, 0x04, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

TEST(ParserProtocol, MessagesArriveByteForByte) {
  // The cases run from no fields at all, through one empty field, to binary fields and one field
  // of 1 MiB.
  const Message cases[] = {
      {},
      {""},
      {"pdf-text", "=", "/tmp/a b.pdf"},
      // NUL, invalid UTF-8 and a U+FFFD stay exactly as they were.
      {std::string("a\0b", 3), "\xff\xfe", "\xef\xbf\xbd", std::string(1 << 20, 'x')},
  };
  for (const auto& message : cases) {
    SocketPair link;
    // Larger than the socket's buffer: written while the other end reads.
    std::thread writer([&] { EXPECT_TRUE(knowledge_parsing::write_message(link.a, message)); });
    // The read runs on this thread while the writer thread fills the socket; with both on one
    // thread the 1 MiB write would block for good.
    auto read = knowledge_parsing::read_message(link.b, knowledge_parsing::kMaxReplyBytes);
    writer.join();
    // Assert before dereferencing, since an error result holds no message.
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_EQ(*read, message);
  }
}

TEST(ParserProtocol, RefusedFrames) {
  // Worked frames: a body length of 6 followed by a field length of 9 leaves only 2 of the 9 bytes
  // in the body, and a body length of 2 cannot hold a 4-byte field length.
  struct Case {
    const char* name;
    std::string bytes;  // then the writing end closes
    FrameFailure expected;
  } cases[] = {
      {"nothing at all", "", FrameFailure::Closed},
      {"a length cut short", std::string("\x05\x00", 2), FrameFailure::Cut},
      {"a body cut short", length_bytes(10) + "abc", FrameFailure::Cut},
      {"a field longer than the body", length_bytes(6) + length_bytes(9) + "ab", FrameFailure::Malformed},
      {"a field length cut short", length_bytes(2) + "ab", FrameFailure::Malformed},
      // Refused from the length alone: nothing of the body was sent.
      {"over the cap", length_bytes(1025), FrameFailure::TooLarge},
  };
  for (const auto& c : cases) {
    SocketPair link;
    ASSERT_EQ(::write(link.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Closing tells the reader that no more bytes come. The over-the-cap case keeps its end open,
    // so its read can only return by judging 1025 against the cap of 1024 from the length alone.
    if (c.expected != FrameFailure::TooLarge) link.close_a();
    auto read = knowledge_parsing::read_message(link.b, 1024);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.expected) << c.name << ": " << read.error().detail;
  }
}

// A peer that stops partway cannot hold the reader past its deadline; one
// that answers in time is read whole.
TEST(ParserProtocol, AMessageNotWholeByTheDeadlineTimesOut) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string bytes;  // the writing end then stays open and silent
    bool whole;
  } cases[] = {
      {"nothing yet", "", false},
      {"half a length", std::string("\x05\x00", 2), false},
      {"a length and part of the body", length_bytes(10) + "abc", false},
      {"a whole message", knowledge_parsing::encode_message({"ok"}), true},
  };
  for (const auto& c : cases) {
    SocketPair link;
    ASSERT_EQ(::write(link.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    auto started = std::chrono::steady_clock::now();
    // The writing end stays open, so only the deadline 300 ms after the start can end an
    // incomplete read.
    auto read = knowledge_parsing::read_message(link.b, 1024, started + 300ms);
    if (c.whole) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().detail;
      EXPECT_EQ(*read, knowledge_parsing::Message{"ok"});
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, FrameFailure::TimedOut) << c.name << ": " << read.error().detail;
    // The timeout must not come early: at least the whole 300 ms has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << c.name;
  }
}

TEST(ParserProtocol, DocumentsAsFields) {
  const knowledge_parsing::ParsedDocument cases[] = {
      {std::nullopt, "plain text", "本地文本提取"},
      {3, "", "PDF 内嵌文字", {"第 2 页没有文字层", "second"}},
  };
  for (const auto& document : cases) {
    Message fields{"document"};
    knowledge_parsing::append_document(fields, document);
    auto back = knowledge_parsing::read_document(fields, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->page_count, document.page_count);
    EXPECT_EQ(back->text, document.text);
    EXPECT_EQ(back->method, document.method);
    EXPECT_EQ(back->warnings, document.warnings);
  }
  // Refused field lists: no method field after the text, a negative page count, and a count
  // followed by other text.
  EXPECT_FALSE(knowledge_parsing::read_document({"document", "3", "text"}, 1));
  EXPECT_FALSE(knowledge_parsing::read_document({"document", "-1", "text", "method"}, 1));
  EXPECT_FALSE(knowledge_parsing::read_document({"document", "3 pages", "text", "method"}, 1));
}
