#pragma once
// One event loop per loopback server. The loop accepts connections and reads
// each one's request head and body without a thread of its own, keeping the
// whole-request deadline per connection; it writes refusals itself and hands
// only complete, admitted requests to a few serving threads, which write the
// answer (and may stream it). The drain before each close runs in the loop.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_exchange.h"

namespace support {

struct LoopbackService {
  const LoopbackReadLimits* limits = nullptr;
  // Judged as soon as the head is read: true reads the body and serves the
  // request on a serving thread; false refuses it with its body unread.
  LoopbackHeadCheck admits;
  // The whole answer, head and body, to a request that could not be read
  // (the error is its fault text) or whose head was refused (`body_read`
  // false). The loop writes it, so it must not wait on anything.
  std::function<std::string(const Result<LoopbackRequest>& request)> refusal;
  // Serves an admitted request on a serving thread: writes the answer on the
  // socket (blocking; sends time out after 30 s) and returns. The loop then
  // drains and closes the connection.
  std::function<void(int socket, LoopbackRequest& request)> serve;
  // Serving threads at most (never more than the connection share), unless
  // the pool grows as below. One is kept while idle, the others end after
  // ten idle seconds; requests beyond them wait their turn.
  size_t serving_threads = 16;
  // Past that, more start while every one is busy, each counted against the
  // connection share with the descriptors of an outbound call: for a server
  // whose answers may be held open long (streams), so the short ones beside
  // them are still served at once.
  bool grows_within_share = false;
  // Heads anyone may send (no secret in them): over the share or the
  // memory bound, a request whose head was admitted but whose body is still
  // awaited may be dropped too, after the answered and the unadmitted
  // connections, and it counts against the memory bound.
  bool drops_awaited_bodies = false;
  // The memory that requests not yet whole may hold, where anyone can make
  // the server hold it: every connection whose head is not yet admitted,
  // and, with `drops_awaited_bodies`, the admitted ones awaiting their body
  // (their parsed head and body so far). Past it the oldest of them go, as
  // over the share. A caller's head is a few KiB; a flood's may be the head
  // limit each, and about as much again once parsed, at every connection held.
  size_t incomplete_request_bytes_most = 16 << 20;
  // For tests: the most the loop has counted against that bound.
  std::atomic<size_t>* most_counted = nullptr;
  // An accept error that cannot pass (the listener was shut down) ends the
  // server after one line "{stop_prefix}: {error}" on standard error (none
  // when empty).
  std::string_view stop_prefix;
  // A server with a life ends at `end`, and once `stop` is set (looked at as
  // each served request is done); requests still being read end with it.
  std::optional<LoopbackClock::time_point> end;
  const std::atomic<bool>* stop = nullptr;
};

// Serves the listener until it ends as above, then returns once every
// serving thread is done and every answered connection is closed. The
// listener stays open (the caller's). A shortage of descriptors pauses
// accepting for 100 ms. At its share, a new connection takes the place of
// the oldest one already answered (closed at once, its drain cut short),
// else of the oldest not yet admitted, whatever part of a head it sent
// (else, where allowed, of the oldest admitted one awaiting its body): the
// order is by age, and a connection younger than 50 ms is never dropped nor
// taken for silent, so a client that sends a moment after its connect is
// never the one a flood pushes out. (A listener of bind_loopback_listener
// hands over a connection only once its first bytes came, so even a client
// a loaded machine lets write long after its connect is never held silent.)
// Bytes waiting on a connection are read
// before it is judged. When there is nothing to drop, accepting waits until
// the oldest connection's grace is over, or pauses for 100 ms when every
// connection held is an admitted request. Requests not yet whole hold at
// most `incomplete_request_bytes_most` (counted as the allocator does:
// buffers, the parsed head's nodes and strings), whatever the descriptor
// limit: past it the connections that count are read no further (their
// bytes wait in the kernel) until there is room, and the oldest go: those
// not yet admitted, then, where heads carry no secret, the admitted ones
// awaiting their body, each past its grace and with what it has waiting
// read first; admitted requests on servers with keyed heads are not
// counted. So the bound is passed by at most a head or two. An
// "Expect: 100-continue" is answered once the head is admitted. Memory
// freed by a burst goes back to the system after two idle seconds.
void serve_loopback_listener(int listener, const LoopbackService& service);

// The most connections one server holds: a quarter (there are at most four
// loopback servers) of the soft descriptor limit less two reserves, so no
// inbound flood can take them: one for the rest of the program (an eighth
// of the limit, at least 128) and one for the serving threads' outbound
// calls (up to 640 descriptors, at most half of what the first leaves).
[[nodiscard]] size_t loopback_connection_share();

}  // namespace support
