#include "knowledge_parsing/parser_pool.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/api/executable.h"
#include "platform/api/quitting.h"
#include "support/files.h"
#include "support/process.h"
#include "support/threads.h"

namespace knowledge_parsing {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> started_count{0};

struct Worker {
  support::Child child;
  int socket = -1;
  Clock::time_point idle_since{};
};

// The address sanitizer's shadow memory alone passes any such limit: its
// test builds run the worker without one.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kWorkerDataLimit = 0;
#else
constexpr uint64_t kWorkerDataLimit = kParserMemoryLimitBytes;
#endif

std::string start_failure(const std::filesystem::path& program, int error) {
  return fmt::format("无法启动文字提取进程 {}: {}", support::utf8_lossy(program.native()),
                     support::os_error_text(error));
}

support::Result<Worker> start_worker() {
  std::filesystem::path program = parser_program();
  if (program.empty()) return support::fail(start_failure(kParserProgramName, ENOENT));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return support::fail(start_failure(program, errno));
  support::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {std::string(kParserProtocol)};
  // Read by the OpenMP runtime as it loads: Tesseract's own threads make
  // pages read side by side many times slower.
  spec.env_set = {{"OMP_THREAD_LIMIT", "1"}};
  spec.stdio_socket = pair[1];
  // A group of its own: the signal a terminal sends the app's whole group
  // (Ctrl-C, a closed terminal) must not end a document's extraction as a
  // failure of that document. It ends with the app by its parent-death
  // signal and the end of its socket, however the app ends.
  spec.new_process_group = true;
  spec.die_with_parent = true;
  // No document takes the worker past this, whatever it declares.
  spec.data_limit_bytes = kWorkerDataLimit;
  auto child = support::spawn_process(spec);
  ::close(pair[1]);
  if (!child) {
    ::close(pair[0]);
    return support::fail(start_failure(program, child.error()));
  }
  started_count.fetch_add(1, std::memory_order_relaxed);
  return Worker{*child, pair[0]};
}

// A worker whose input ends leaves its loop and exits.
void end_worker(Worker& worker) {
  ::close(worker.socket);
  support::wait_child(worker.child);
}

// Ends a worker whose request failed; the text says why. A worker that
// ended by itself keeps its own end in its status (the kill cannot change
// it); one that talks out of bounds is killed.
std::string end_failed_worker(Worker& worker, const FrameError& error, std::chrono::seconds budget) {
  ::kill(worker.child.pid, SIGKILL);
  end_worker(worker);
  if (error.kind == FrameFailure::TimedOut) return fmt::format("文字提取超时（{} 秒），已停止解析", budget.count());
  if (error.kind == FrameFailure::TooLarge) return std::string(kReplyTooLargeText);
  if (error.kind == FrameFailure::Malformed) return fmt::format("文字提取进程的回复无法识别: {}", error.detail);
  int status = worker.child.wait_status.value_or(0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kParserOutOfMemoryExit) return std::string(kParserOutOfMemoryText);
  return fmt::format("文字提取进程异常结束: {}", support::exit_status_text(status));
}

// Idle workers, and the thread that ends those idle too long; it runs only
// while there are any.
class IdleWorkers {
 public:
  static IdleWorkers& instance() {
    static auto* self = new IdleWorkers();  // never destroyed: workers may be in use at exit
    return *self;
  }

  std::optional<Worker> take() {
    std::vector<Worker> gone;
    std::optional<Worker> taken;
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty() && !taken) {
        Worker worker = std::move(idle_.back());
        idle_.pop_back();
        if (support::try_reap(worker.child))
          gone.push_back(worker);
        else
          taken = worker;
      }
    }
    for (auto& worker : gone) ::close(worker.socket);
    return taken;
  }

  void give_back(Worker worker) {
    worker.idle_since = Clock::now();
    bool start_reaper = false;
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(worker));
      start_reaper = !reaper_running_;
      reaper_running_ = true;
    }
    changed_.notify_all();
    // Without a thread of its own the worker stays until it is taken again
    // or this process ends.
    auto reaper_ended = [this](const std::exception_ptr& error) {
      support::note_thread_failure(error);
      std::lock_guard lock(mutex_);
      reaper_running_ = false;
    };
    if (start_reaper && !support::try_start_detached([this] { end_idle_workers_in_time(); }, reaper_ended)) {
      std::lock_guard lock(mutex_);
      reaper_running_ = false;
    }
  }

  void end_all() {
    std::vector<Worker> ending;
    {
      std::lock_guard lock(mutex_);
      ending.swap(idle_);
    }
    changed_.notify_all();
    for (auto& worker : ending) end_worker(worker);
  }

 private:
  void end_idle_workers_in_time() {
    std::unique_lock lock(mutex_);
    while (!idle_.empty()) {
      auto oldest = idle_.front().idle_since;
      for (const auto& worker : idle_) oldest = std::min(oldest, worker.idle_since);
      changed_.wait_until(lock, oldest + kParserIdleLife);
      std::vector<Worker> ending;
      auto now = Clock::now();
      std::erase_if(idle_, [&](Worker& worker) {
        if (now - worker.idle_since < kParserIdleLife) return false;
        ending.push_back(worker);
        return true;
      });
      lock.unlock();
      for (auto& worker : ending) end_worker(worker);
      lock.lock();
    }
    reaper_running_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Worker> idle_;
  bool reaper_running_ = false;
};

}  // namespace

std::filesystem::path parser_program() {
  if (const char* set = std::getenv("TAVO_PARSER_BIN"); set && *set) return set;
  const auto& exe = platform::executable_path();
  if (exe.empty()) return {};
  return exe.parent_path() / kParserProgramName;
}

std::chrono::seconds parser_budget(std::chrono::seconds usual) {
  const char* set = std::getenv("TAVO_PARSER_BUDGET_SECONDS");
  if (!set || !*set) return usual;
  char* end = nullptr;
  long seconds = std::strtol(set, &end, 10);
  if (*end != '\0' || seconds <= 0) return usual;
  return std::chrono::seconds(seconds);
}

support::Result<Message> call_parser(const Message& request, std::chrono::seconds budget) {
  auto& idle = IdleWorkers::instance();
  std::optional<Worker> kept = idle.take();
  Worker worker = kept ? std::move(*kept) : TRY(start_worker());
  // Counted from the request on: a worker's start is quick, and a worker
  // kept idle has nothing left of an earlier request.
  auto deadline = Clock::now() + budget;
  auto sent = write_message(worker.socket, request);
  auto reply = sent ? read_message(worker.socket, kMaxReplyBytes, deadline)
                    : std::unexpected(FrameError{FrameFailure::Failed, sent.error()});
  if (!reply) {
    std::string failure = end_failed_worker(worker, reply.error(), budget);
    if (platform::quitting()) return support::fail(std::string(kStoppedByQuitText));
    return support::fail(std::move(failure));
  }
  idle.give_back(std::move(worker));
  return std::move(*reply);
}

void end_idle_parsers() { IdleWorkers::instance().end_all(); }

size_t parsers_started() { return started_count.load(std::memory_order_relaxed); }

}  // namespace knowledge_parsing
