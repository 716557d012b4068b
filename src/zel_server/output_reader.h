#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "zel_server/output_channel.h"

namespace zel_server {

// Cuts a byte stream into lines at line feeds, dropping one carriage return
// before the feed. A line longer than kMaxLine is delivered cut at that size
// (on a character boundary) and the rest of it up to its feed is discarded,
// so an endless line cannot exhaust memory.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  using Sink = std::function<void(std::string_view)>;

  void feed(std::string_view bytes, const Sink& on_line);
  // The last line when the stream did not end with a line feed.
  void finish(const Sink& on_line);

 private:
  std::string line_;
  bool discarding_ = false;
};

// Reader thread bodies: read the pipe to its end, log every line and hand it
// to the supervisor while it listens, then close the pipe. A line that is
// not valid UTF-8 is decoded with replacement characters; reading goes on.
void read_harness_stdout(int fd, OutputSender sender);
void read_harness_stderr(int fd, OutputSender sender);

}  // namespace zel_server
