#include "support/loopback_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/heap_trim.h"
#include "support/loopback.h"
#include "support/threads.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortagePause = 100ms;
// A client sends a moment after its connect (a few milliseconds, more on a
// busy machine): before this much has passed, no connection is taken for
// silent or dropped for a newcomer.
constexpr auto kGrace = 50ms;
constexpr auto kCloseDrain = 1s;  // the answer's last bytes and the drain, in all
constexpr size_t kCloseDrainMost = 1024 * 1024;
constexpr auto kSpareServingIdle = 10s;
constexpr size_t kAcceptBatch = 64;
constexpr size_t kReadsPerWake = 8;
constexpr int kEventsPerWait = 128;
constexpr time_t kServingSendTimeoutSeconds = 30;
// Once a server has been idle this long after serving, freed memory goes
// back to the system: a burst of large bodies and answers leaves none held.
constexpr auto kTrimAfterIdle = 2s;
// Blocks this large are mapped on their own and unmapped when freed. Left
// to itself the allocator raises this bound to the largest block freed (an
// 8 MiB answer), and later answers then stay in per-thread arenas, whose
// free tops no trim returns.
constexpr int kOwnMappingFrom = 1 << 20;
// Fixing that bound also fixes, at 128 KiB, how much free memory at a
// heap's top is kept on a free: a thread that frees and allocates blocks
// of a few hundred KiB in turn (an import writing file after file) would
// give its pages back and fault them in again each time. Idle trims still
// return what is kept.
constexpr int kKeptTopAtMost = 4 << 20;
// Descriptors one serving thread's outbound call may hold at once: its
// socket, its transfer loop's wake-up pair, a name lookup's pair.
constexpr size_t kDescriptorsPerOutboundCall = 4;
// Outbound calls at once, all servers together: the gateway bridge's and
// the relay's serving threads.
constexpr size_t kOutboundCallsMost = 96 + 64;

// The heap a serving thread's first answer needs, made when the thread
// starts. A thread's first allocation opens an allocator arena of its own,
// whose pages then fault in one at a time while that answer is made. Kept
// under the allocator's trim threshold, so freeing it returns nothing.
constexpr size_t kPreparedHeapBlock = 30 * 1024;
constexpr size_t kPreparedHeapBlocks = 4;

void prepare_heap() {
  void* blocks[kPreparedHeapBlocks];
  for (auto& block : blocks) {
    block = std::malloc(kPreparedHeapBlock);
    if (block) std::memset(block, 0, kPreparedHeapBlock);
    // Kept from being optimised away with its free.
    asm volatile("" : : "r"(block) : "memory");
  }
  for (void* block : blocks) std::free(block);
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

struct ServedRequest {
  int socket = -1;
  LoopbackRequest request;
};

// The serving threads of one server. A request goes to the thread that went
// idle last, so a lone client meets warm caches; a thread starts only when
// none is idle, up to the most (beyond it when the caller allows); one stays
// when idle, the others end after a while without work.
class ServingPool {
 public:
  using Run = std::function<void(ServedRequest&)>;
  ServingPool(size_t most, Run run) : most_(std::max<size_t>(most, 1)), run_(std::move(run)) {}
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Starts the thread kept while idle (best effort: a request starts one later).
  void start() {
    std::lock_guard lock(mutex_);
    if (alive_ == 0) start_thread_locked(true);
  }

  // False when no serving thread runs or can start: the request is not taken.
  // `beyond_most`: a thread may start past the most when none is idle.
  [[nodiscard]] bool submit(ServedRequest&& task, bool beyond_most = false) {
    std::list<std::thread> ended;
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      ended.splice(ended.end(), ended_);
      if (!idle_.empty()) {
        Idle* next = idle_.back();
        idle_.pop_back();
        next->woken = true;
        next->wake.notify_one();
      } else if (alive_ < most_ || beyond_most) {
        start_thread_locked();
      }
      if (alive_ > 0) {
        queue_.push_back(std::move(task));
        taken = true;
      }
    }
    for (auto& thread : ended) thread.join();
    return taken;
  }

  // Threads running past the most.
  size_t beyond_most() const {
    size_t alive = alive_.load(std::memory_order_relaxed);
    return alive > most_ ? alive - most_ : 0;
  }

  // Lets every thread finish what is queued, then joins them all.
  void close() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (Idle* idle : idle_) idle->wake.notify_one();
      // Once closing, no thread moves itself between the lists any more.
      threads.splice(threads.end(), threads_);
      threads.splice(threads.end(), ended_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  // `prepared`: the thread kept while idle, which meets a lone client's first request.
  void start_thread_locked(bool prepared = false) {
    auto self = threads_.emplace(threads_.end());
    // A thread that fails outside a request (memory ran out) leaves as a
    // spare one does.
    auto failed = [this, self](const std::exception_ptr& error) {
      note_thread_failure(error);
      std::lock_guard lock(mutex_);
      --alive_;
      // Once closing, the close joins it where it is.
      if (closing_) return;
      ended_.splice(ended_.end(), threads_, self);
    };
    // The new thread waits for the lock this one holds, so `self` is set by then.
    if (auto thread = try_start_thread(
            [this, self, prepared] {
              if (prepared) prepare_heap();
              work(self);
            },
            failed)) {
      *self = std::move(*thread);
      ++alive_;
    } else {
      threads_.erase(self);
    }
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        ServedRequest task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_(task);
        lock.lock();
        continue;
      }
      if (closing_) break;
      Idle me;
      idle_.push_back(&me);
      if (me.wake.wait_for(lock, kSpareServingIdle, [&] { return me.woken || closing_; })) {
        if (!me.woken) std::erase(idle_, &me);
        continue;
      }
      std::erase(idle_, &me);
      if (alive_ > 1) {
        // A spare thread ends; the next submit or the close joins it.
        --alive_;
        ended_.splice(ended_.end(), threads_, self);
        return;
      }
    }
    --alive_;
  }

  std::mutex mutex_;
  std::deque<ServedRequest> queue_;
  std::vector<Idle*> idle_;  // the last one went idle last
  std::list<std::thread> threads_, ended_;
  std::atomic<size_t> alive_ = 0;  // changed under the lock, read without it
  const size_t most_;
  bool closing_ = false;
  const Run run_;
};

enum class Phase { reading, answering, draining };

struct Connection {
  int socket = -1;
  Phase phase = Phase::reading;
  LoopbackClock::time_point deadline;
  std::optional<LoopbackRequestReader> reader;  // while reading
  std::string answer;                           // a refusal, while answering
  size_t sent = 0;
  size_t drained = 0;
  LoopbackClock::time_point accepted;
  size_t counted = 0;  // its bytes in the server's total within the memory bound
  bool paused = false;  // over that bound: not read until there is room
  std::list<Connection>::iterator self;
};

// The loop of one server. Connections sit in two lists, each in the order of
// its deadlines (every deadline of a list is its entry time plus one fixed
// span), so the next deadline is always a list's front: the requests being
// read, and the connections being answered or drained before their close.
class ServerLoop {
 public:
  ServerLoop(int listener, const LoopbackService& service)
      : listener_(listener),
        service_(service),
        pool_(std::min(service.serving_threads, loopback_connection_share()),
              [this](ServedRequest& task) { serve(task); }),
        chunk_(std::max<size_t>(service.limits->read_size, 4096)) {}
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;
  ~ServerLoop() {
    for (int fd : {poller_, waker_})
      if (fd >= 0) ::close(fd);
  }

  // The errno when the loop's own descriptors cannot be had.
  [[nodiscard]] std::expected<void, int> open() {
    // Accepting goes on until the queue is empty.
    set_nonblocking(listener_, true);
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller_ < 0) return std::unexpected(errno);
    waker_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (waker_ < 0) return std::unexpected(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &waker_;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, waker_, &event) != 0) return std::unexpected(errno);
    return {};
  }

  void run() {
    pool_.start();
    watch_listener(true);
    epoll_event events[kEventsPerWait];
    for (;;) {
      auto now = LoopbackClock::now();
      if (!ending_ && ((service_.stop && service_.stop->load()) || (service_.end && now >= *service_.end)))
        begin_ending();
      if (ending_ && serving_ == 0 && closing_.empty()) break;
      if (resume_accepting_at_ && now >= *resume_accepting_at_) {
        resume_accepting_at_.reset();
        watch_listener(true);
      }
      if (trim_at_ && now >= *trim_at_) {
        trim_at_.reset();
        // Off this thread: a connection arriving meanwhile is accepted at once.
        trim_heap_in_background();
      }
      expire(now);
      if (bound_check_at_ && now >= *bound_check_at_) keep_memory_bound(now);
      resume_paused();
      // The trim waits for a quiet spell after the last connection.
      if (held() > 0) {
        trim_at_.reset();
        used_since_trim_ = true;
      } else if (used_since_trim_) {
        used_since_trim_ = false;
        trim_at_ = now + kTrimAfterIdle;
      }
      int count = ::epoll_wait(poller_, events, kEventsPerWait, wait_ms(now));
      if (count < 0) {
        if (errno == EINTR) continue;
        stop_with(errno);
        if (serving_ == 0) break;  // nothing more can be waited for
        std::this_thread::sleep_for(kShortagePause);
        continue;
      }
      now = LoopbackClock::now();
      bool accept = false, woken = false;
      // Connections first: taking back sockets and accepting may close
      // connections whose events are still in this batch.
      for (int i = 0; i < count; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listener_tag_) {
          accept = true;
        } else if (tag == &waker_) {
          woken = true;
        } else {
          ready(*static_cast<Connection*>(tag), now);
        }
      }
      if (woken) take_back(now);
      keep_memory_bound(now);
      if (accept && listening_) accept_ready(now);
      if (held() > 0) used_since_trim_ = true;
    }
    for (auto& connection : reading_) ::close(connection.socket);
    for (auto& connection : closing_) ::close(connection.socket);
    reading_.clear();
    closing_.clear();
    pool_.close();
  }

  // After run() failed part way (memory ran out): every connection closes,
  // the serving threads finish theirs and are joined.
  void abandon() {
    for (auto* connections : {&reading_, &closing_})
      for (auto& connection : *connections) ::close(connection.socket);
    reading_.clear();
    closing_.clear();
    pool_.close();
    std::lock_guard lock(returned_mutex_);
    for (int socket : returned_) ::close(socket);
    returned_.clear();
  }

 private:
  // On a serving thread.
  void serve(ServedRequest& task) {
    const int socket = task.socket;
    set_nonblocking(socket, false);
    // A peer that never reads its answer cannot keep a serving thread.
    timeval send_timeout{kServingSendTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    try {
      service_.serve(socket, task.request);
    } catch (...) {
      // An answer that could not be made (memory ran out): the connection closes.
      note_thread_failure(std::current_exception());
    }
    task.request = {};
    set_nonblocking(socket, true);
    ::shutdown(socket, SHUT_WR);
    {
      std::lock_guard lock(returned_mutex_);
      returned_.push_back(socket);
    }
    uint64_t one = 1;
    (void)!::write(waker_, &one, sizeof one);
  }

  size_t held() const { return reading_.size() + closing_.size() + serving_; }

  // What counts against the share: the connections, and the outbound calls
  // of the serving threads beyond the most.
  size_t taken() const { return held() + pool_.beyond_most() * kDescriptorsPerOutboundCall; }

  // The oldest connection still being read whose head is not yet admitted
  // (`admitted`: is admitted and awaits its body), whatever it sent, once its
  // grace is over. What it has waiting is read first: a request whose bytes
  // came is judged, never dropped. With `or_admitted`, an unadmitted one
  // those bytes made admitted is taken as well, so one search parses one
  // head at most. None while the oldest is in its grace (`graced_until`
  // then keeps the earlier of what it held and that grace's end: every
  // later one is younger).
  Connection* oldest_reading(bool admitted, LoopbackClock::time_point now,
                             std::optional<LoopbackClock::time_point>& graced_until, bool or_admitted = false) {
    for (auto it = reading_.begin(); it != reading_.end();) {
      Connection& connection = *it++;
      if (connection.reader->admitted() != admitted) continue;
      if (now < connection.accepted + kGrace) {
        const auto until = connection.accepted + kGrace;
        graced_until = graced_until ? std::min(*graced_until, until) : until;
        return nullptr;
      }
      if (read_ready(connection, now, true) && (or_admitted || connection.reader->admitted() == admitted))
        return &connection;
    }
    return nullptr;
  }

  // The connection to drop when the share is full: one already answered
  // (closed at once); else the oldest not yet admitted, as above; else,
  // where the service allows and no younger one waits out its grace, the
  // oldest admitted one still awaiting its body, past its own grace.
  Connection* evictable(LoopbackClock::time_point now, std::optional<LoopbackClock::time_point>& graced_until) {
    if (!closing_.empty()) return &closing_.front();
    Connection* oldest = oldest_reading(false, now, graced_until);
    // Reading may have finished a request, which is then answered.
    if (!closing_.empty()) return &closing_.front();
    if (oldest || graced_until || !service_.drops_awaited_bodies) return oldest;
    Connection* awaiting = oldest_reading(true, now, graced_until);
    return closing_.empty() ? awaiting : &closing_.front();
  }

  // Whether a connection still being read counts against the memory bound:
  // every one whose head is not yet admitted, and, on a server whose heads
  // carry no secret, the admitted ones awaiting their body, for anyone can
  // send those. An admitted request on a server whose heads carry a key
  // belongs to the holder of that key: it is neither counted nor ever
  // dropped for a flood.
  bool counts_against_bound(const LoopbackRequestReader& reader) const {
    return !reader.admitted() || service_.drops_awaited_bodies;
  }

  // The connection to drop over the memory bound, once its grace is over:
  // the oldest not yet admitted, else, where admitted ones count, the
  // oldest awaiting its body.
  Connection* oldest_over_bound(LoopbackClock::time_point now,
                                std::optional<LoopbackClock::time_point>& graced_until) {
    const bool admitted_too = service_.drops_awaited_bodies;
    if (Connection* oldest = oldest_reading(false, now, graced_until, admitted_too)) return oldest;
    return admitted_too ? oldest_reading(true, now, graced_until) : nullptr;
  }

  bool over_bound() const { return counted_bytes_ > service_.incomplete_request_bytes_most; }

  // Keeps the counted memory within its bound, oldest first; those still in
  // their grace are looked at again when it is over.
  void keep_memory_bound(LoopbackClock::time_point now) {
    bound_check_at_.reset();
    while (over_bound()) {
      Connection* oldest = oldest_over_bound(now, bound_check_at_);
      if (!oldest) return;
      close(*oldest);
    }
    resume_paused();
  }

  // Over the bound, a connection that counts is read no further: what it
  // sends waits in the kernel, so the connections in their grace, which
  // cannot be dropped, cannot take the server past the bound by more than
  // one read (a head parsed) either.
  void pause(Connection& connection) {
    if (!watch(connection, EPOLL_CTL_MOD, 0)) return close(connection);
    connection.paused = true;
    any_paused_ = true;
  }

  // Back under the bound: the paused connections are read again, oldest first.
  void resume_paused() {
    if (!any_paused_ || over_bound()) return;
    any_paused_ = false;
    for (auto it = reading_.begin(); it != reading_.end();) {
      Connection& connection = *it++;
      if (!connection.paused) continue;
      connection.paused = false;
      if (!watch(connection, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP)) close(connection);
    }
  }

  // Brings the connection's share of the counted total up to date.
  void count_held(Connection& connection) {
    const size_t now_held = connection.phase == Phase::reading && connection.reader &&
                                    counts_against_bound(*connection.reader)
                                ? connection.reader->held_bytes()
                                : 0;
    counted_bytes_ = counted_bytes_ - connection.counted + now_held;
    connection.counted = now_held;
    if (service_.most_counted && counted_bytes_ > service_.most_counted->load(std::memory_order_relaxed))
      service_.most_counted->store(counted_bytes_, std::memory_order_relaxed);
  }

  void watch_listener(bool on) {
    if (on == listening_ || (on && ending_)) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listener_tag_;
    if (::epoll_ctl(poller_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &event) == 0) {
      listening_ = on;
    } else if (on) {
      resume_accepting_at_ = LoopbackClock::now() + kShortagePause;
    }
  }

  void pause_accepting_until(LoopbackClock::time_point at) {
    watch_listener(false);
    resume_accepting_at_ = at;
  }
  void pause_accepting(LoopbackClock::time_point now) { pause_accepting_until(now + kShortagePause); }

  void stop_with(int error) {
    if (!ending_ && !service_.stop_prefix.empty())
      write_stderr_line(std::string(service_.stop_prefix) + ": " + os_error_text(error));
    begin_ending();
  }

  void begin_ending() {
    if (ending_) return;
    watch_listener(false);
    ending_ = true;
    resume_accepting_at_.reset();
    for (auto& connection : reading_) {
      ::epoll_ctl(poller_, EPOLL_CTL_DEL, connection.socket, nullptr);
      ::close(connection.socket);
    }
    reading_.clear();
    counted_bytes_ = 0;
  }

  bool watch(Connection& connection, int op, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &connection;
    return ::epoll_ctl(poller_, op, connection.socket, &event) == 0;
  }

  // Out of the poller first: a child forked meanwhile holds a copy of the
  // socket, and a registration left behind would report a freed connection.
  void close(Connection& connection) {
    counted_bytes_ -= connection.counted;
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, connection.socket, nullptr);
    ::close(connection.socket);
    (connection.phase == Phase::reading ? reading_ : closing_).erase(connection.self);
  }

  void accept_ready(LoopbackClock::time_point now) {
    const size_t share = loopback_connection_share();
    for (size_t i = 0; i < kAcceptBatch && !ending_; ++i) {
      // A peer that holds a connection without a request makes room: it
      // cannot keep a live one out.
      Connection* dropped = nullptr;
      auto full = [&] { return taken() >= share || over_bound(); };
      if (full()) {
        std::optional<LoopbackClock::time_point> graced_until;
        dropped = taken() >= share ? evictable(now, graced_until) : oldest_over_bound(now, graced_until);
        // The newcomer waits in the listen queue: until the oldest has had
        // its grace, or, full of admitted requests, for a while.
        if (!dropped && graced_until) return pause_accepting_until(*graced_until);
        if (!dropped) return pause_accepting(now);
        if (!full()) dropped = nullptr;  // reading it made room
      }
      int socket = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (socket < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (is_passing_accept_error(error)) return pause_accepting(now);
        return stop_with(error);
      }
      if (dropped) close(*dropped);
      Connection& connection = reading_.emplace_back();
      connection.self = std::prev(reading_.end());
      connection.socket = socket;
      connection.accepted = now;
      connection.deadline = now + service_.limits->request_deadline;
      if (service_.end) connection.deadline = std::min(connection.deadline, *service_.end);
      connection.reader.emplace(*service_.limits, &service_.admits);
      if (!watch(connection, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) close(connection);
    }
  }

  void ready(Connection& connection, LoopbackClock::time_point now) {
    switch (connection.phase) {
      case Phase::reading:
        // A paused connection reports only an error or a hang-up: it is read to its end.
        if (!connection.paused && counts_against_bound(*connection.reader) && over_bound())
          return pause(connection);
        (void)read_ready(connection, now);
        return;
      case Phase::answering:
        return send_answer(connection);
      case Phase::draining:
        return drain(connection);
    }
  }

  // Reads what has come (`all_waiting`: every byte waiting, else a few
  // reads' worth); false once the request is finished (the connection then
  // moved on, or is gone).
  bool read_ready(Connection& connection, LoopbackClock::time_point now, bool all_waiting = false) {
    LoopbackRequestReader& reader = *connection.reader;
    for (size_t i = 0; all_waiting || i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(connection.socket, chunk_.data(), std::min(chunk_.size(), reader.read_size()), 0);
      bool finished = false;
      if (n >= 0) {
        finished = reader.received(std::string_view(chunk_.data(), static_cast<size_t>(n)));
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        count_held(connection);
        return true;
      } else {
        finished = reader.failed(errno);
      }
      if (finished) {
        read_finished(connection, now);
        return false;
      }
      count_held(connection);
      if (reader.take_continue())
        (void)!::send(connection.socket, kContinueAnswer.data(), kContinueAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
  }

  void read_finished(Connection& connection, LoopbackClock::time_point now) {
    counted_bytes_ -= std::exchange(connection.counted, 0);
    connection.paused = false;
    auto request = connection.reader->take();
    if (request && request->body_read) return hand_over(connection, std::move(*request));
    connection.answer = service_.refusal(request);
    connection.reader.reset();
    connection.phase = Phase::answering;
    connection.deadline = now + kCloseDrain;
    closing_.splice(closing_.end(), reading_, connection.self);
    send_answer(connection);
  }

  void hand_over(Connection& connection, LoopbackRequest&& request) {
    const int socket = connection.socket;
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, socket, nullptr);
    reading_.erase(connection.self);
    ++serving_;
    // A thread beyond the most takes its outbound call's descriptors from the share.
    const bool grow =
        service_.grows_within_share && taken() + kDescriptorsPerOutboundCall <= loopback_connection_share();
    if (!pool_.submit({socket, std::move(request)}, grow)) {
      --serving_;
      ::close(socket);
    }
  }

  void send_answer(Connection& connection) {
    while (connection.sent < connection.answer.size()) {
      ssize_t n = ::send(connection.socket, connection.answer.data() + connection.sent,
                         connection.answer.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        connection.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!watch(connection, EPOLL_CTL_MOD, EPOLLOUT)) close(connection);
        return;
      } else {
        return close(connection);
      }
    }
    connection.answer = {};
    ::shutdown(connection.socket, SHUT_WR);
    connection.phase = Phase::draining;
    if (!watch(connection, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP)) close(connection);
  }

  // Reads what the peer still sends, so unread request bytes do not turn
  // the close into a reset that loses the answer.
  void drain(Connection& connection) {
    for (size_t i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(connection.socket, chunk_.data(), chunk_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close(connection);
      connection.drained += static_cast<size_t>(n);
      if (connection.drained >= kCloseDrainMost) return close(connection);
    }
  }

  // Sockets the serving threads are done with: drained, then closed.
  void take_back(LoopbackClock::time_point now) {
    uint64_t count = 0;
    (void)!::read(waker_, &count, sizeof count);
    std::vector<int> sockets;
    {
      std::lock_guard lock(returned_mutex_);
      sockets.swap(returned_);
    }
    for (int socket : sockets) {
      --serving_;
      Connection& connection = closing_.emplace_back();
      connection.self = std::prev(closing_.end());
      connection.socket = socket;
      connection.phase = Phase::draining;
      connection.deadline = now + kCloseDrain;
      if (!watch(connection, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) close(connection);
    }
  }

  void expire(LoopbackClock::time_point now) {
    while (!reading_.empty() && reading_.front().deadline <= now) {
      Connection& connection = reading_.front();
      connection.reader->failed(ETIMEDOUT);
      read_finished(connection, now);
    }
    while (!closing_.empty() && closing_.front().deadline <= now) close(closing_.front());
  }

  int wait_ms(LoopbackClock::time_point now) const {
    std::optional<LoopbackClock::time_point> next;
    auto consider = [&](LoopbackClock::time_point at) {
      if (!next || at < *next) next = at;
    };
    if (!reading_.empty()) consider(reading_.front().deadline);
    if (!closing_.empty()) consider(closing_.front().deadline);
    if (resume_accepting_at_) consider(*resume_accepting_at_);
    if (bound_check_at_) consider(*bound_check_at_);
    if (trim_at_) consider(*trim_at_);
    if (service_.end && !ending_) consider(*service_.end);
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  const int listener_;
  char listener_tag_ = 0;  // the listener's mark in the poller's events
  const LoopbackService& service_;
  int poller_ = -1;
  int waker_ = -1;
  std::list<Connection> reading_, closing_;
  size_t counted_bytes_ = 0;  // held by the connections that count against the memory bound
  size_t serving_ = 0;  // connections with a serving thread or queued for one
  bool listening_ = false;
  bool ending_ = false;
  bool any_paused_ = false;
  std::optional<LoopbackClock::time_point> resume_accepting_at_;
  std::optional<LoopbackClock::time_point> trim_at_;
  std::optional<LoopbackClock::time_point> bound_check_at_;
  bool used_since_trim_ = false;
  std::mutex returned_mutex_;
  std::vector<int> returned_;
  ServingPool pool_;
  std::vector<char> chunk_;
};

}  // namespace

size_t loopback_connection_share() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const size_t soft = limit.rlim_cur;
  const size_t program = std::max<size_t>(soft / 8, 128);
  const size_t rest = soft > program ? soft - program : 0;
  const size_t outbound = std::min(kOutboundCallsMost * kDescriptorsPerOutboundCall, rest / 2);
  return std::max<size_t>((rest - outbound) / 4, 8);
}

void serve_loopback_listener(int listener, const LoopbackService& service) {
  static std::once_flag fixed_mapping;
  std::call_once(fixed_mapping, [] {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeptTopAtMost);
  });
  for (;;) {
    ServerLoop loop(listener, service);
    auto opened = loop.open();
    if (opened) {
      try {
        return loop.run();
      } catch (...) {
        // The listener is served again after a pause, as after a shortage of descriptors.
        note_thread_failure(std::current_exception());
        loop.abandon();
      }
      std::this_thread::sleep_for(kShortagePause);
      continue;
    }
    const bool passes = opened.error() == EMFILE || opened.error() == ENFILE || opened.error() == ENOMEM;
    const bool over = (service.stop && service.stop->load()) || (service.end && LoopbackClock::now() >= *service.end);
    if (!passes || over) {
      if (!service.stop_prefix.empty())
        write_stderr_line(std::string(service.stop_prefix) + ": " + os_error_text(opened.error()));
      return;
    }
    std::this_thread::sleep_for(kShortagePause);
  }
}

}  // namespace support
