#include "zel_server/harness_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "support/console.h"
#include "support/result.h"
#include "zel_server/process_ops.h"

namespace zel_server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The guard answers at once; a loaded machine gets plenty.
constexpr milliseconds kReportWait{10'000};
// A stop: the guard kills at once and waits for what it killed (5 s at most
// for processes stuck in the kernel).
constexpr milliseconds kStopWait{8'000};
constexpr size_t kReportBytes = 64;

std::atomic<uint64_t> next_serial{1};

// One line from the lifeline, waiting until `until`; none on its end, a
// fault, the time-out or a line too long.
std::optional<std::string> read_line(int fd, Clock::time_point until) {
  std::string line;
  while (line.size() < kReportBytes) {
    auto left = std::max<int64_t>(0, std::chrono::ceil<milliseconds>(until - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<GuardReport> parse_guard_report(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto word = line.substr(0, space);
  auto number = line.substr(space + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  if (word == "started" && value > 1) return GuardReport{GuardReport::Kind::Started, value};
  if (word == "error" && value > 0) return GuardReport{GuardReport::Kind::Error, value};
  if (word == "exit") return GuardReport{GuardReport::Kind::Exit, value};
  return std::nullopt;
}

std::expected<HarnessProcess, int> HarnessProcess::start(support::ProcessSpec harness,
                                                         const std::filesystem::path& guard_program) {
  HarnessProcess started;
  started.serial_ = next_serial.fetch_add(1);
  auto unguarded = [&](const std::string& why) -> std::expected<HarnessProcess, int> {
    support::write_stderr_line(fmt::format("[zel] no guard for the processes of the harness: {}", why));
    auto child = support::spawn_process([&] {
      auto alone = harness;
      alone.new_process_group = true;
      alone.die_with_parent = true;
      return alone;
    }());
    if (!child) return std::unexpected(child.error());
    started.process_ = *child;
    started.harness_pid_ = child->pid;
    return std::move(started);
  };

  // A named program that cannot run is said as the guard would say it,
  // without starting one (a start without a harness is the common case).
  if (harness.program.find('/') != std::string::npos && ::access(harness.program.c_str(), X_OK) != 0)
    return std::unexpected(errno);

  int ends[2];
  // Close-on-exec: no other child of ours ever holds our end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return unguarded(support::os_error_text(errno));
  support::UniqueFd ours(ends[0]), theirs(ends[1]);

  support::ProcessSpec spec;
  spec.program = guard_program.string();
  spec.args = {"--run", harness.program};
  spec.args.insert(spec.args.end(), harness.args.begin(), harness.args.end());
  spec.env_set = harness.env_set;
  spec.cwd = harness.cwd;
  spec.stdin_null = harness.stdin_null;
  spec.stdin_fd = harness.stdin_fd;
  spec.pipe_stdout = harness.pipe_stdout;
  spec.pipe_stderr = harness.pipe_stderr;
  spec.fd3 = theirs.get();
  // Out of this process's group: what ends the whole group (kill -9 of it)
  // must leave the guard to end what the harness started. The signals this
  // process handles reach it alone, and its quit stops the harness.
  spec.new_process_group = true;
  auto guard = support::spawn_process(spec);
  theirs.reset();
  if (!guard) return unguarded(support::os_error_text(guard.error()));

  auto report = read_line(ours.get(), Clock::now() + kReportWait);
  auto said = report ? parse_guard_report(*report) : std::nullopt;
  if (said && said->kind == GuardReport::Kind::Started) {
    started.process_ = *guard;
    started.lifeline_ = std::move(ours);
    started.harness_pid_ = said->value;
    return started;
  }
  // Whatever it said, the guard is done: it ends on its lifeline's end.
  ours.reset();
  guard->close_pipes();
  if (!said || said->kind != GuardReport::Kind::Error) {
    (void)::kill(guard->pid, SIGKILL);
    (void)support::wait_child(*guard);
    return unguarded(report ? "its answer was not understood" : "it did not answer");
  }
  (void)support::wait_child(*guard);
  return std::unexpected(said->value);
}

void HarnessProcess::finish_guard() {
  // All the guard said is in the socket by now.
  std::optional<int> told;
  while (auto line = read_line(lifeline_.get(), Clock::now())) {
    if (auto said = parse_guard_report(*line); said && said->kind == GuardReport::Kind::Exit) told = said->value;
  }
  lifeline_.reset();
  if (told) {
    status_ = told;
    return;
  }
  // The guard was killed: the harness died with it, and the rest of its
  // group is this process's to end.
  (void)::kill(-harness_pid_, SIGKILL);
  status_ = process_.wait_status;
}

bool HarnessProcess::try_reap() {
  if (status_) return true;
  if (process_.pid <= 0 || !support::try_reap(process_)) return false;
  if (guarded())
    finish_guard();
  else
    status_ = process_.wait_status;
  return true;
}

void HarnessProcess::stop() {
  if (process_.pid <= 0) return;
  if (!guarded()) {
    kill_process_group(process_);
    status_ = process_.wait_status;
    return;
  }
  if (!try_reap()) {
    char stop = 'k';
    (void)::send(lifeline_.get(), &stop, 1, MSG_NOSIGNAL);
    const auto until = Clock::now() + kStopWait;
    while (!try_reap() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    if (!status_) {
      (void)::kill(process_.pid, SIGKILL);
      (void)support::wait_child(process_);
      (void)try_reap();
    }
  }
  process_.close_pipes();
}

}  // namespace zel_server
