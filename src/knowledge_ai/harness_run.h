#pragma once
// One analysis prompt answered by a headless run of the agent harness: its
// own process group tied to this program's life, standard input closed, a
// deadline, and at most 8 MiB kept of each output pipe. The group is killed
// on every way out.
#include <cstddef>
#include <filesystem>
#include <string>

#include "knowledge_ai/analysis_budget.h"
#include "knowledge_ai/analysis_reply.h"
#include "support/process.h"
#include "support/result.h"
#include "zel_server/harness_command.h"

namespace platform {
class App;
}

namespace knowledge_ai {

inline constexpr size_t kHarnessPipeCap = 8'388'608;
// The kernel's limit for one argument, its terminating NUL included.
inline constexpr size_t kMaxArgumentBytes = 131'072;

inline constexpr std::string_view kHarnessProvider = "harness";
inline constexpr std::string_view kHarnessModelLabel = "Quorvane Harness 默认模型";
inline constexpr std::string_view kHarnessTimeoutText = "Quorvane Harness 分析超时，请检查模型配置后重试";

// The launch: the harness command, "--profile" "headless" and the prompt as
// one argument, with its home and the read-only permission mode. A prompt that
// cannot travel as one argument is refused.
[[nodiscard]] support::Result<support::ProcessSpec> harness_analysis_launch(const zel_server::HarnessCommand& command,
                                                                          const std::filesystem::path& home,
                                                                          const std::string& prompt);

// Runs a prepared launch (stdin null, both pipes and a new process group are
// forced) until it ends or the time is up.
[[nodiscard]] support::Result<AnalysisReply> run_harness_launch(support::ProcessSpec launch, AnalysisDuration left);

// Waits for a heavy-job slot within `left`.
[[nodiscard]] support::Result<AnalysisReply> run_headless_harness(platform::App& app, const std::string& prompt,
                                                                AnalysisDuration left);

// For the quit roads: kills the process group of every run still going, and
// no run starts after it.
void end_analysis_runs();

}  // namespace knowledge_ai
