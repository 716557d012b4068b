#include "knowledge_ai/pipe_capture.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "support/threads.h"

namespace knowledge_ai {

void PipeChannel::send(PipeMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    messages_.push_back(std::move(message));
  }
  ready_.notify_all();
}

std::optional<PipeMessage> PipeChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_until(lock, deadline, [this] { return !messages_.empty(); })) return std::nullopt;
  PipeMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void PipeChannel::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  messages_.clear();
}

bool PipeChannel::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

namespace {

// Wakes now and then to notice an abandoned receiver: a writer that escaped
// the killed process group must not keep this thread for ever.
constexpr int kAbandonCheckMs = 200;

void read_capped(int fd, OutputPipe pipe, size_t cap, const std::shared_ptr<PipeChannel>& channel) {
  std::string kept;
  bool dropped = false;
  char block[kPipeReadBlock];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kAbandonCheckMs);
    if (ready < 0 && errno != EINTR) {
      ::close(fd);
      channel->send({pipe, support::fail(std::string(kOutputReadFailedText))});
      return;
    }
    if (ready <= 0) {
      if (channel->abandoned()) {
        ::close(fd);
        return;
      }
      continue;
    }
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      ::close(fd);
      channel->send({pipe, support::fail(std::string(kOutputReadFailedText))});
      return;
    }
    if (n == 0) break;
    size_t room = cap - kept.size();
    size_t take = std::min(room, static_cast<size_t>(n));
    kept.append(block, take);
    if (take < static_cast<size_t>(n)) dropped = true;
  }
  ::close(fd);
  if (dropped)
    channel->send({pipe, support::fail(std::string(kOutputTooLargeText))});
  else
    channel->send({pipe, std::move(kept)});
}

}  // namespace

bool start_capped_reader(int fd, OutputPipe pipe, size_t cap, std::shared_ptr<PipeChannel> channel) {
  auto read = [fd, pipe, cap, channel = std::move(channel)] { read_capped(fd, pipe, cap, channel); };
  if (support::try_start_detached(std::move(read))) return true;
  ::close(fd);
  return false;
}

}  // namespace knowledge_ai
