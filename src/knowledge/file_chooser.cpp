#include "knowledge/file_chooser.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "support/files.h"
#include "support/process.h"

namespace knowledge {
namespace {

constexpr const char* kChooserTitle = "选择要加入 Tavo Rizo 的知识来源";

bool exited_with(int wait_status, int code) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The chooser says "cancelled" with status 1 and no output; GTK may still
// write warnings to standard error, so only a chooser that never came up for
// want of a display is a failure then.
bool is_cancel(const support::CapturedRun& run, const std::string& err) {
  if (err.find("-128") != std::string::npos || ascii_lower(err).find("cancel") != std::string::npos) return true;
  return exited_with(run.wait_status, 1) && support::trim_unicode(run.out).empty() &&
         err.find("cannot open display") == std::string::npos;
}

}  // namespace

support::Result<std::vector<std::string>> pick_source_files() {
  support::ProcessSpec spec;
  spec.program = "zenity";
  spec.args = {"--file-selection", "--multiple", "--separator", "\n", "--title", kChooserTitle};
  spec.stdin_null = true;
  auto run = support::run_and_capture(std::move(spec));
  if (!run) return support::fail(fmt::format("打开文件选择器失败: {}", support::os_error_text(run.error())));

  if (exited_with(run->wait_status, 0)) {
    std::string out = support::utf8_lossy(run->out);
    std::vector<std::string> paths;
    size_t start = 0;
    while (start <= out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      auto piece = support::trim_unicode(std::string_view(out).substr(start, end - start));
      if (!piece.empty()) paths.emplace_back(piece);
      start = end + 1;
    }
    return paths;
  }
  std::string err = support::utf8_lossy(run->err);
  if (is_cancel(*run, err)) return std::vector<std::string>{};
  return support::fail(fmt::format("选择文件失败: {}", support::trim_unicode(err)));
}

}  // namespace knowledge
