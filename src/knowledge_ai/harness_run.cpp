#include "knowledge_ai/harness_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "knowledge_ai/pipe_capture.h"
#include "knowledge_ai/terminal_text.h"
#include "support/files.h"
#include "support/job_slots.h"
#include "zel_server/group_guard.h"
#include "zel_server/harness_paths.h"
#include "zel_server/process_ops.h"

namespace knowledge_ai {

using support::fail;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct GuardedChild {
  support::Child child;
  zel_server::GroupGuard guard;
};

// The process groups of the runs going now, for the quit roads. Once ended,
// no run starts again: the program is on its way out.
class RunningGroups {
 public:
  std::expected<GuardedChild, int> start(const support::ProcessSpec& launch) {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(ECANCELED);
    auto child = support::spawn_process(launch);
    if (!child) return std::unexpected(child.error());
    groups_.insert(child->pid);
    // Not reaped before this: the group still exists.
    return GuardedChild{*child, zel_server::guard_process_group(child->pid)};
  }
  void forget(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (pid_t group : groups_) (void)::kill(-group, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
  bool ended_ = false;
};

RunningGroups& running_groups() {
  static RunningGroups groups;
  return groups;
}

// Owns a started run: whatever way the run ends, the whole group is killed
// and reaped, and late reader messages are dropped.
struct StartedRun {
  support::Child child;
  zel_server::GroupGuard guard;
  std::shared_ptr<PipeChannel> channel = std::make_shared<PipeChannel>();

  ~StartedRun() {
    channel->abandon();
    running_groups().forget(child.pid);
    zel_server::kill_process_group(child);
  }
};

}  // namespace

support::Result<support::ProcessSpec> harness_analysis_launch(const zel_server::HarnessCommand& command,
                                                              const std::filesystem::path& home,
                                                              const std::string& prompt) {
  // An argument is cut at a NUL and refused by the kernel past its limit.
  if (prompt.find('\0') != std::string::npos)
    return fail("分析内容包含空字符，无法交给 Quorvane Harness 分析");
  if (prompt.size() + 1 > kMaxArgumentBytes)
    return fail(fmt::format("分析内容过长（{} 字节），超过单个命令参数上限 {} 字节，请缩小分析范围", prompt.size(),
                            kMaxArgumentBytes - 1));
  support::ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  zel_server::push_command_arg(spec, std::string("--profile"));
  zel_server::push_command_arg(spec, std::string("headless"));
  zel_server::push_command_arg(spec, prompt);
  zel_server::set_command_env(spec, "ZEL_HOME", home.string());
  zel_server::set_command_env(spec, "ZEL_PERMISSION_MODE", "read-only");
  return spec;
}

support::Result<AnalysisReply> run_harness_launch(support::ProcessSpec launch, AnalysisDuration left) {
  launch.stdin_null = true;
  launch.pipe_stdout = true;
  launch.pipe_stderr = true;
  launch.new_process_group = true;
  // A crash of the program leaves no run behind either.
  launch.die_with_parent = true;
  auto started = running_groups().start(launch);
  if (!started) return fail("启动 Quorvane Harness 分析失败");
  StartedRun run{started->child, std::move(started->guard)};
  if (run.child.stdout_fd < 0) return fail("模型输出管道不可用");
  if (run.child.stderr_fd < 0) return fail("模型错误管道不可用");

  // Without both readers the run ends now: its group is killed as it goes.
  int out = std::exchange(run.child.stdout_fd, -1);
  int err = std::exchange(run.child.stderr_fd, -1);
  if (!start_capped_reader(out, OutputPipe::Stdout, kHarnessPipeCap, run.channel)) {
    ::close(err);
    return fail(std::string(kOutputReadFailedText));
  }
  if (!start_capped_reader(err, OutputPipe::Stderr, kHarnessPipeCap, run.channel))
    return fail(std::string(kOutputReadFailedText));

  const auto deadline = AnalysisClock::now() + left;
  for (;;) {
    if (AnalysisClock::now() >= deadline) return fail(std::string(kHarnessTimeoutText));
    errno = 0;
    if (support::try_reap(run.child)) break;
    if (errno != 0 && errno != EINTR) return fail("读取模型运行状态失败");
    std::this_thread::sleep_for(kPollInterval);
  }

  std::string output;
  for (int received = 0; received < 2; ++received) {
    auto message = run.channel->receive_until(deadline);
    if (!message) return fail(std::string(kHarnessTimeoutText));
    if (!message->bytes) return fail(message->bytes.error());
    if (message->pipe == OutputPipe::Stdout) output = std::move(*message->bytes);
  }

  int status = *run.child.wait_status;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return fail(fmt::format("Quorvane Harness 分析失败（退出状态 {}），请检查默认模型配置",
                            support::exit_status_text(status)));

  std::string text(support::trim_unicode(strip_terminal_sequences(support::utf8_lossy(output))));
  if (text.empty()) return fail("Quorvane Harness 没有返回分析内容");
  return AnalysisReply{std::move(text), std::string(kHarnessProvider), std::string(kHarnessModelLabel)};
}

void end_analysis_runs() { running_groups().end_all(); }

support::Result<AnalysisReply> run_headless_harness(platform::App& app, const std::string& prompt,
                                                    AnalysisDuration left) {
  auto launch = TRY(harness_analysis_launch(zel_server::resolve_harness_command(app),
                                            zel_server::harness_home_dir(app), prompt));
  // A harness run is a whole agent process: a bounded number at once, the
  // wait counted in the run's own time.
  const auto deadline = AnalysisClock::now() + left;
  auto slot = support::heavy_job_slots().acquire_until(deadline);
  if (!slot || AnalysisClock::now() >= deadline) return fail(std::string(kHarnessTimeoutText));
  return run_harness_launch(std::move(launch), deadline - AnalysisClock::now());
}

}  // namespace knowledge_ai
