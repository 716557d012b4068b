#include "zel_server/output_reader.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/files.h"
#include "zel_server/output_log.h"

namespace zel_server {

void LineSplitter::feed(std::string_view bytes, const Sink& on_line) {
  while (!bytes.empty()) {
    size_t feed_at = bytes.find('\n');
    std::string_view chunk = bytes.substr(0, feed_at);
    bytes.remove_prefix(feed_at == std::string_view::npos ? bytes.size() : feed_at + 1);
    if (!discarding_) {
      line_.append(chunk);
      if (line_.size() > kMaxLine) {
        size_t cut = kMaxLine;
        while (cut > 0 && (static_cast<unsigned char>(line_[cut]) & 0xC0) == 0x80) --cut;
        line_.resize(cut);
        on_line(line_);
        line_.clear();
        discarding_ = true;
      }
    }
    if (feed_at == std::string_view::npos) break;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    on_line(line_);
    line_.clear();
  }
}

void LineSplitter::finish(const Sink& on_line) {
  if (!discarding_ && !line_.empty()) on_line(line_);
  line_.clear();
  discarding_ = false;
}

namespace {

void read_harness_stream(int fd, OutputStream stream, std::string_view label, OutputSender sender) {
  LineSplitter splitter;
  auto deliver = [&](std::string_view raw) {
    std::string text = support::is_valid_utf8(raw) ? std::string(raw) : support::utf8_lossy(raw);
    log_harness_line(label, text);
    // Once the supervisor stops listening the line is only logged: the
    // pipe is still drained so the harness never blocks on it.
    sender.send(HarnessOutputLine{stream, std::move(text)});
  };
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      splitter.finish(deliver);
      break;
    }
    try {
      splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), deliver);
    } catch (const std::bad_alloc&) {
      // What could not be kept (memory ran out) is dropped; the pipe is
      // still drained, so the harness never blocks on it.
      splitter = LineSplitter();
    }
  }
  ::close(fd);
}

}  // namespace

void read_harness_stdout(int fd, OutputSender sender) {
  read_harness_stream(fd, OutputStream::Stdout, "zel", std::move(sender));
}

void read_harness_stderr(int fd, OutputSender sender) {
  read_harness_stream(fd, OutputStream::Stderr, "zel:stderr", std::move(sender));
}

}  // namespace zel_server
