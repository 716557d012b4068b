#include "zel_server/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "support/result.h"
#include "support/console.h"
#include "support/files.h"
#include "support/threads.h"
#include "zel_server/flags.h"
#include "zel_server/group_guard.h"
#include "zel_server/harness_process.h"
#include "zel_server/harness_command.h"
#include "zel_server/harness_port.h"
#include "zel_server/options.h"
#include "zel_server/output_channel.h"
#include "zel_server/output_reader.h"
#include "zel_server/process_ops.h"
#include "zel_server/ready_line.h"
#include "zel_server/recent_output.h"
#include "zel_server/sign_in.h"
#include "zel_server/state.h"

namespace zel_server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time the reader threads get to deliver the last lines of an exited child.
constexpr milliseconds kExitGrace{200};
// The time an exit is looked for once both streams have ended: the guard
// reports it only after it has reaped the harness and ended its group.
constexpr milliseconds kClosedStreamsExitWait{5000};

std::atomic<int> supervisor_threads{0};

// A reader that could not start, or failed: its pipe closes, and with both
// ended the attempt ends as one whose streams closed.
void start_reader(int fd, OutputSender sender, void (*read)(int, OutputSender)) {
  auto failed = [fd](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    ::close(fd);
  };
  if (!support::try_start_detached([fd, read, s = std::move(sender)]() mutable { read(fd, std::move(s)); }, failed))
    ::close(fd);
}

// Whether the preferred port is free on 127.0.0.1 now; 0 when it is not.
uint16_t probe_port(uint16_t preferred) {
  if (preferred == 0) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(preferred);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return free ? preferred : 0;
}

struct Running {};
struct Exited {
  int wait_status;
};
struct Gone {};  // a quit path took and stopped the child
using ExitCheck = std::variant<Running, Exited, Gone>;

ExitCheck check_exit(ZelServerState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.starting) return Gone{};
  // Under its guard, what the exited harness left behind has ended too.
  if (!state.starting->try_reap()) return Running{};
  int status = *state.starting->wait_status();
  state.starting.reset();
  return Exited{status};
}

// Once the harness's guard is gone, whoever ended it, the harness is known
// to have ended and what is left of its group is ended too.
void watch_guard(const std::shared_ptr<ZelServerState>& state, const HarnessProcess& harness) {
  if (!harness.guarded()) return;
  support::UniqueFd watched(::fcntl(harness.lifeline(), F_DUPFD_CLOEXEC, 0));
  bool started = watched.get() >= 0 &&
                 support::try_start_detached([state, serial = harness.serial(), watched = std::move(watched)] {
                   pollfd hangup{watched.get(), POLLRDHUP, 0};
                   while (::poll(&hangup, 1, -1) < 0 && errno == EINTR) {
                   }
                   std::lock_guard lock(state->mutex);
                   for (auto* slot : {&state->child, &state->starting}) {
                     if (!*slot || (*slot)->serial() != serial) continue;
                     // It closes its end as it exits: reapable a moment later.
                     const auto until = Clock::now() + std::chrono::seconds(2);
                     while (!(*slot)->try_reap() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
                   }
                 });
  if (!started)
    support::write_stderr_line("[zel] the end of the harness's guard is not watched: no thread for it");
}

struct Ready {
  ReadyAddress address;
};
struct TimedOut {};
using WaitOutcome = std::variant<Ready, TimedOut, Exited, Gone>;

// Waits for the ready line on the channel; the receiver is dropped on return,
// after which the readers only log.
WaitOutcome wait_for_ready(OutputReceiver receiver, ZelServerState& state, const HarnessOptions& options,
                           RecentOutput& ring) {
  const auto deadline = Clock::now() + options.ready_timeout;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return TimedOut{};
    auto wait = std::min(options.poll_interval, std::chrono::ceil<milliseconds>(deadline - now));
    auto message = receiver.recv_for(wait);
    if (auto* line = std::get_if<HarnessOutputLine>(&message)) {
      if (line->stream == OutputStream::Stdout) {
        remember_output_line(ring, "stdout", line->text);
        if (auto address = parse_ready_line(line->text)) return Ready{std::move(*address)};
      } else {
        remember_output_line(ring, "stderr", line->text);
      }
    } else if (std::holds_alternative<RecvDisconnected>(message)) {
      // Both streams ended. A child that exits closes them a moment before
      // it can be reaped: look for that exit briefly before calling it a
      // time-out.
      const auto grace_end = Clock::now() + kClosedStreamsExitWait;
      for (;;) {
        auto check = check_exit(state);
        if (auto* exited = std::get_if<Exited>(&check)) return *exited;
        if (std::holds_alternative<Gone>(check)) return Gone{};
        if (Clock::now() >= grace_end) return TimedOut{};
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    auto check = check_exit(state);
    if (auto* exited = std::get_if<Exited>(&check)) {
      // Lines still in the pipes or the channel belong to the message.
      const auto grace_end = Clock::now() + kExitGrace;
      for (;;) {
        auto left = std::chrono::ceil<milliseconds>(grace_end - Clock::now());
        if (left.count() < 0) left = milliseconds(0);
        auto rest = receiver.recv_for(left);
        auto* late = std::get_if<HarnessOutputLine>(&rest);
        if (!late) break;
        remember_output_line(ring, late->stream == OutputStream::Stdout ? "stdout" : "stderr", late->text);
      }
      return *exited;
    }
    if (std::holds_alternative<Gone>(check)) return Gone{};
  }
}

std::string spawn_error_text(platform::App& app, int error) {
  if (error == ENOENT)
    return fmt::format("找不到 zel 运行环境：已依次检查 ZEL_BIN、应用内置 runtime（{}）、PATH 上的 zel。\n原始错误：{}",
                       runtime_dir_text(app), support::os_error_text(error));
  return fmt::format("无法启动 zel: {}", support::os_error_text(error));
}

std::string timeout_seconds_text(milliseconds timeout) { return std::to_string((timeout.count() + 999) / 1000); }

void fail_attempt(platform::App& app, const std::string& error) { report_startup_error(app, error, kStartFallback); }

void run_start_attempt(platform::App& app) {
  stop_harness_server(app);
  auto state = ensure_zel_server_state(app);
  const auto options = harness_options();
  auto command = resolve_harness_command(app);
  uint16_t port = probe_port(options.preferred_port);
  auto spec = build_harness_launch(app, command, port);
  support::print_stdout_line(fmt::format("[zel] startup port: {}", port == 0 ? std::string("automatic") : std::to_string(port)));

  const auto guard = options.guard_program.empty() ? group_guard_program() : options.guard_program;
  int spawn_error = 0;
  support::UniqueFd out, err;
  {
    // Spawning under the lock publishes the child before a quit path can
    // look: a quit either comes first (and nothing starts) or kills it.
    std::lock_guard lock(state->mutex);
    if (app_quitting.load(std::memory_order_acquire)) return;
    auto spawned = HarnessProcess::start(std::move(spec), guard);
    if (spawned) {
      out.reset(spawned->take_stdout());
      err.reset(spawned->take_stderr());
      if (out.get() >= 0 && err.get() >= 0) {
        state->starting = std::move(*spawned);
        watch_guard(state, *state->starting);
      } else {
        spawned->stop();
      }
    } else {
      spawn_error = spawned.error();
    }
  }
  if (spawn_error != 0) return fail_attempt(app, spawn_error_text(app, spawn_error));
  if (out.get() < 0) return fail_attempt(app, "无法读取 zel 输出");
  if (err.get() < 0) return fail_attempt(app, "无法读取 zel 错误输出");

  auto [sender, receiver] = make_output_channel();
  int out_fd = out.release();
  int err_fd = err.release();
  start_reader(out_fd, OutputSender(sender), read_harness_stdout);
  start_reader(err_fd, std::move(sender), read_harness_stderr);

  RecentOutput ring;
  auto outcome = wait_for_ready(std::move(receiver), *state, options, ring);

  if (auto* ready = std::get_if<Ready>(&outcome)) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->starting) return;  // stopped by a quit meanwhile
      state->child = std::move(state->starting);
      state->starting.reset();
      set_current_harness_port(ready->address.port);
    }
    open_harness_page(app, ready->address);
    return;
  }
  if (std::holds_alternative<TimedOut>(outcome)) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->starting) return;
      state->starting->stop();
      state->starting.reset();
    }
    std::string error =
        fmt::format("zel 服务启动超时（{} 秒内未收到监听地址）", timeout_seconds_text(options.ready_timeout));
    if (!ring.empty()) error += "\n最近输出：\n" + ring.text();
    return fail_attempt(app, error);
  }
  if (auto* exited = std::get_if<Exited>(&outcome)) {
    auto status = support::exit_status_text(exited->wait_status);
    if (ring.empty()) return fail_attempt(app, fmt::format("zel 服务启动失败（进程已退出：{}，没有输出错误信息）", status));
    return fail_attempt(app, fmt::format("zel 服务启动失败（进程已退出：{}）\n{}", status, ring.text()));
  }
  // Gone: a quit path stopped the child; there is nothing to show.
}

}  // namespace

void request_harness_start(platform::App& app) {
  if (app_quitting.load(std::memory_order_acquire)) return;
  zel_restart_requested.store(true, std::memory_order_release);
  if (zel_supervisor_running.exchange(true, std::memory_order_acq_rel)) return;
  supervisor_threads.fetch_add(1, std::memory_order_acq_rel);
  // A supervisor that cannot start, or fails (memory ran out), ends its
  // attempt with an error the start page shows; a later request starts again.
  struct Counted {
    ~Counted() { supervisor_threads.fetch_sub(1, std::memory_order_acq_rel); }
  };
  auto failed = [&app](const std::exception_ptr& error) {
    Counted counted;
    support::note_thread_failure(error);
    zel_supervisor_running.store(false, std::memory_order_release);
    fail_attempt(app, fmt::format("无法启动 zel: {}", support::failure_text(error)));
  };
  if (!support::try_start_detached(
          [&app] {
            run_harness_supervisor(app);
            supervisor_threads.fetch_sub(1, std::memory_order_acq_rel);
          },
          failed)) {
    Counted counted;
    zel_supervisor_running.store(false, std::memory_order_release);
    fail_attempt(app, fmt::format("无法启动 zel: {}", support::os_error_text(EAGAIN)));
  }
}

void run_harness_supervisor(platform::App& app) {
  for (;;) {
    if (app_quitting.load(std::memory_order_acquire)) break;
    zel_restart_requested.store(false, std::memory_order_release);
    run_start_attempt(app);
    if (app_quitting.load(std::memory_order_acquire)) {
      stop_harness_server(app);
      break;
    }
    if (zel_restart_requested.exchange(false, std::memory_order_acq_rel)) continue;
    break;
  }
  zel_supervisor_running.store(false, std::memory_order_release);
  // A request that came after the last test but before the flag was
  // cleared would otherwise be lost.
  if (zel_restart_requested.load(std::memory_order_acquire)) request_harness_start(app);
}

void stop_harness_server(platform::App& app) {
  auto state = zel_server_state(app);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto child = std::exchange(state->child, std::nullopt);
  auto starting = std::exchange(state->starting, std::nullopt);
  if (child) {
    child->stop();
    set_current_harness_port(std::nullopt);
  }
  if (starting) starting->stop();
}

int supervisor_threads_alive() { return supervisor_threads.load(std::memory_order_acquire); }

}  // namespace zel_server
