#include "knowledge/file_chooser.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "knowledge/chosen_path.h"
#include "support/files.h"
#include "support/process.h"

namespace knowledge {
namespace {

constexpr const char* kChooserTitle = "选择要加入 Tavo Rizo 的知识来源";

// Between two chosen paths. The chooser gives canonical absolute paths,
// which never hold a "." component: "/./" cannot occur inside one, nor begin
// in its last bytes (no such path ends with "/" or "/."), so it only ever
// marks where a path ends. A line feed would not do: a name may hold one.
constexpr std::string_view kChooserSeparator = "/./";

constexpr std::string_view kNameUnavailableText =
    "文件选择器没有给出所选文件的路径（文件名不是 UTF-8 编码时会这样），请重命名该文件后再选";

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
  spec.args = {"--file-selection", "--multiple", "--separator", std::string(kChooserSeparator),
               "--title", kChooserTitle};
  spec.stdin_null = true;
  auto run = support::run_and_capture(std::move(spec));
  if (!run) return support::fail(fmt::format("打开文件选择器失败: {}", support::os_error_text(run.error())));

  if (exited_with(run->wait_status, 0)) {
    // The names exactly as chosen: a name may hold line breaks and spaces
    // anywhere, so only the chooser's own line end is taken off.
    std::string_view out = run->out;
    if (out.ends_with('\n')) out.remove_suffix(1);
    std::vector<std::string> paths;
    while (!out.empty()) {
      size_t end = out.find(kChooserSeparator);
      std::string_view piece = out.substr(0, end);
      // The chooser prints a name it cannot convert to UTF-8 as "(null)".
      if (!piece.starts_with('/'))
        return support::fail(fmt::format("选择文件失败: {}", kNameUnavailableText));
      paths.push_back(chosen_path_text(piece));
      out = end == std::string_view::npos ? std::string_view() : out.substr(end + kChooserSeparator.size());
    }
    return paths;
  }
  std::string err = support::utf8_lossy(run->err);
  if (is_cancel(*run, err)) return std::vector<std::string>{};
  return support::fail(fmt::format("选择文件失败: {}", support::trim_unicode(err)));
}

}  // namespace knowledge
