#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace zel_server {

enum class OutputStream { Stdout, Stderr };

// One line of harness output on its way to the supervisor.
struct HarnessOutputLine {
  OutputStream stream;
  std::string text;  // valid UTF-8, without its line ending
};

namespace detail {
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<HarnessOutputLine> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A sending end. Lines sent after the receiver is gone are dropped.
class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<detail::ChannelCore> core);
  OutputSender(const OutputSender& other);
  OutputSender(OutputSender&& other) noexcept = default;
  OutputSender& operator=(const OutputSender&) = delete;
  OutputSender& operator=(OutputSender&&) = delete;
  ~OutputSender();

  // False when the receiving end is gone and the line was dropped.
  bool send(HarnessOutputLine line);

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

struct RecvTimeout {};
struct RecvDisconnected {};
using RecvResult = std::variant<HarnessOutputLine, RecvTimeout, RecvDisconnected>;

// The receiving end; disconnected once every sender is gone and the queue
// is empty. Dropping it makes every later send a no-op.
class OutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  OutputReceiver(OutputReceiver&&) noexcept = default;
  ~OutputReceiver();

  RecvResult recv_for(std::chrono::milliseconds timeout);
  RecvResult try_recv() { return recv_for(std::chrono::milliseconds(0)); }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

// An unbounded multi-producer, single-consumer channel of output lines.
std::pair<OutputSender, OutputReceiver> make_output_channel();

}  // namespace zel_server
