#pragma once
// Reading a child's output pipes on threads of their own, keeping at most a
// fixed number of bytes of each and draining the rest, so the child never
// blocks on a full pipe. Each reader sends exactly one message.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/result.h"

namespace knowledge_ai {

inline constexpr size_t kPipeReadBlock = 16'384;
inline constexpr std::string_view kOutputTooLargeText = "模型输出超过安全上限，请缩小分析范围";
inline constexpr std::string_view kOutputReadFailedText = "读取模型输出失败";

enum class OutputPipe { Stdout, Stderr };

struct PipeMessage {
  OutputPipe pipe;
  support::Result<std::string> bytes;  // the kept bytes, or why they are not usable
};

class PipeChannel {
 public:
  void send(PipeMessage message);
  // The next message, or none when the deadline came first.
  std::optional<PipeMessage> receive_until(std::chrono::steady_clock::time_point deadline);
  // The receiver is gone: readers stop at their next wake-up and send nothing.
  void abandon();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PipeMessage> messages_;
  bool abandoned_ = false;
};

// Starts a detached reader that owns `fd` (it closes it when done). False
// when no thread can be started; the fd is closed then too.
[[nodiscard]] bool start_capped_reader(int fd, OutputPipe pipe, size_t cap, std::shared_ptr<PipeChannel> channel);

}  // namespace knowledge_ai
