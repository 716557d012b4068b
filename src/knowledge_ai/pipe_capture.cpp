#include "knowledge_ai/pipe_capture.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "support/files.h"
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

void read_capped(support::UniqueFd owned, OutputPipe pipe, size_t cap, const std::shared_ptr<PipeChannel>& channel) {
  const int fd = owned.get();
  std::string kept;
  bool dropped = false;
  char block[kPipeReadBlock];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kAbandonCheckMs);
    if (ready < 0 && errno != EINTR) {
      owned.reset();
      channel->send({pipe, support::fail(std::string(kOutputReadFailedText))});
      return;
    }
    if (ready <= 0) {
      if (channel->abandoned()) {
        owned.reset();
        return;
      }
      continue;
    }
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      owned.reset();
      channel->send({pipe, support::fail(std::string(kOutputReadFailedText))});
      return;
    }
    if (n == 0) break;
    size_t room = cap - kept.size();
    size_t take = std::min(room, static_cast<size_t>(n));
    kept.append(block, take);
    if (take < static_cast<size_t>(n)) dropped = true;
  }
  owned.reset();
  if (dropped)
    channel->send({pipe, support::fail(std::string(kOutputTooLargeText))});
  else
    channel->send({pipe, std::move(kept)});
}

}  // namespace

bool start_capped_reader(int fd, OutputPipe pipe, size_t cap, std::shared_ptr<PipeChannel> channel) {
  // A reader that fails (memory ran out) ends its pipe as a failed read.
  auto failed = [pipe, channel](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    channel->send({pipe, support::fail(std::string(kOutputReadFailedText))});
  };
  // The pipe is the body's: closed once, whether it runs, fails or never starts.
  auto read = [owned = support::UniqueFd(fd), pipe, cap, channel = std::move(channel)]() mutable {
    read_capped(std::move(owned), pipe, cap, channel);
  };
  return support::try_start_detached(std::move(read), std::move(failed));
}

}  // namespace knowledge_ai
