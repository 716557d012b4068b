/*
 * Senders and the one receiver share a ChannelCore whose mutex guards the queue, the live sender
 * count and the receiver flag. Its condition variable wakes the receiver on each new line and when
 * the last sender goes.
 */
#include "zel_server/output_channel.h"

namespace zel_server {

OutputSender::OutputSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

OutputSender::OutputSender(const OutputSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

OutputSender::~OutputSender() {
  // A moved-from sender holds no core, so the count drops once per live sender.
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  if (--core_->senders == 0) core_->ready.notify_all();
}

bool OutputSender::send(HarnessOutputLine line) {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver_alive) return false;
  core_->queue.push_back(std::move(line));
  core_->ready.notify_one();
  return true;
}

OutputReceiver::~OutputReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_alive = false;
  core_->queue.clear();
}

RecvResult OutputReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  // Queued lines are still handed out after all senders are gone; disconnection shows only once
  // the queue is empty.
  core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
  if (!core_->queue.empty()) {
    HarnessOutputLine line = std::move(core_->queue.front());
    core_->queue.pop_front();
    return line;
  }
  if (core_->senders == 0) return RecvDisconnected{};
  return RecvTimeout{};
}

std::pair<OutputSender, OutputReceiver> make_output_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  return {OutputSender(core), OutputReceiver(core)};
}

}  // namespace zel_server
