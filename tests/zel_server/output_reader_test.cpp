// The reader threads over real pipes.
#include "zel_server/output_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zel_server {
namespace {

// Loops because write may accept fewer bytes than asked, as a full pipe does. A zero or negative
// return fails the assertion and returns at once.
void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Feeds the chunks through a stdout reader and collects what it delivers.
std::vector<HarnessOutputLine> read_through_pipe(const std::vector<std::string>& chunks) {
  // Both ends are close-on-exec. The reader thread owns the read end and the test keeps the write
  // end.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto [sender, receiver] = make_output_channel();
  // The sender moves into the thread, so the receiver is expected to report RecvDisconnected once
  // the reader is done. That is how the loop below knows every line has arrived.
  std::thread reader([fd = fds[0], s = std::move(sender)]() mutable { read_harness_stdout(fd, std::move(s)); });
  for (const auto& chunk : chunks) write_all(fds[1], chunk);
  ::close(fds[1]);
  std::vector<HarnessOutputLine> lines;
  for (;;) {
    // The ten-second limit keeps a stuck reader from hanging the test. A result that is neither a
    // line nor a disconnect fails the check below.
    auto message = receiver.recv_for(std::chrono::seconds(10));
    if (auto* line = std::get_if<HarnessOutputLine>(&message)) {
      lines.push_back(*line);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(message));
    break;
  }
  reader.join();
  return lines;
}

std::vector<std::string> texts(const std::vector<HarnessOutputLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(HarnessOutputReader, SplitsLinesAcrossReads) {
  // Rows: "\r\n" and "\n" end a line, a lone "\r" stays in the text, an empty line is kept, and
  // text left at end of input comes out as a final line.
  auto lines = read_through_pipe({"first\r\nsec", "ond\n\n", "cr\rinside\n", "last without feed"});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"first", "second", "", "cr\rinside", "last without feed"}));
  for (const auto& l : lines) EXPECT_EQ(l.stream, OutputStream::Stdout);
}

TEST(HarnessOutputReader, DeliversLinesLongerThanTheReadBuffer) {
  std::string long_line(20000, 'x');
  auto lines = read_through_pipe({long_line + "\nafter\n"});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{long_line, "after"}));
}

TEST(HarnessOutputReader, InvalidUtf8IsReplacedAndReadingGoesOn) {
  auto lines = read_through_pipe({"ok\n", "bad \xFF\xC3 end\n", "after\n"});
  // The two invalid bytes, 0xFF and the incomplete lead byte 0xC3, each become their own U+FFFD,
  // which is encoded as EF BF BD.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "after"}));
}

TEST(HarnessOutputReader, CutsAnEndlessLineAndResumesAfterItsFeed) {
  // A multi-byte character straddles the cut: the cut backs off to its start.
  std::string head(LineSplitter::kMaxLine - 1, 'a');
  // head is one byte short of kMaxLine, so the three-byte character would cross the limit. The cut
  // therefore falls before that character, and everything up to the next feed is dropped.
  std::string endless = head + "\xE4\xBD\xA0" + std::string(200000, 'b');
  auto lines = read_through_pipe({endless, "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, head);
  EXPECT_EQ(lines[1].text, "next");
}

// The receiver goes away at the end of this block before any data is written, so the reader has no
// listener. The stderr reader must still log every line to stderr with the "[zel:stderr] " prefix.
// The data is 1024 lines of 1024 bytes each, which is 1 MiB.
TEST(HarnessOutputReader, KeepsDrainingAfterTheSupervisorStopsListening) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread reader;
  {
    auto [sender, receiver] = make_output_channel();
    reader = std::thread([fd = fds[0], s = std::move(sender)]() mutable { read_harness_stderr(fd, std::move(s)); });
  }
  // Far more than a pipe holds: this only completes while the reader reads.
  std::string line(1023, 'z');
  line.push_back('\n');
  std::string data;
  for (int i = 0; i < 1024; ++i) data += line;
  testing::internal::CaptureStderr();
  write_all(fds[1], data);
  ::close(fds[1]);
  reader.join();
  std::string logged = testing::internal::GetCapturedStderr();
  std::string expected;
  for (int i = 0; i < 1024; ++i) expected += "[zel:stderr] " + line;
  EXPECT_EQ(logged, expected);
  // F_GETFD on a closed descriptor returns -1, so this confirms the reader closed the read end
  // after end of input.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closes its pipe";
}

}  // namespace
}  // namespace zel_server
