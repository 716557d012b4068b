/*
 * Runs the OCR runtime's Python runner script on one file as a child process and turns its
 * standard output into a ParsedDocument. run_paddle_ocr finds the runtime's interpreter and runner
 * and refuses to go on when either is not a regular file. It runs the script with the file path
 * and the runtime's environment, and fails on an abnormal or non-zero exit with the runner's
 * standard error. parse_runner_output then keeps the last line that starts with the result prefix.
 * It parses that line's JSON strictly through read_result and read_page and joins the page texts
 * under numbered page headings.
 */
#include "knowledge_parsing/paddle_runner.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include "knowledge_ai/ocr_runtime.h"
#include "support/files.h"
#include "support/strict_json.h"
#include "support/process.h"
#include "support/serde_text.h"
#include "support/utf8_text.h"

namespace knowledge_parsing {
namespace {

// Counted as non-space characters over all pages after trimming. Below this the outcome is empty
// rather than a document.
constexpr size_t kMinPaddleRecognisedChars = 8;

struct RunnerPage {
  uint64_t page;
  std::string text;
};

// Keys may come in any order and keys other than page and text are skipped. Each of the two must
// be present, or the error names the missing field.
support::Result<RunnerPage> read_page(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "RunnerPage"));
  std::optional<uint64_t> page;
  std::optional<std::string> text;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "page") TRY(support::take_member(it.key(), it.value(), support::read_u64, page));
    if (it.key() == "text") TRY(support::take_member(it.key(), it.value(), support::read_string, text));
  }
  if (!page) return support::fail(support::missing_field("page"));
  if (!text) return support::fail(support::missing_field("text"));
  return RunnerPage{*page, std::move(*text)};
}

// The text must be one JSON object holding ok and pages. ok must be a boolean, though its value
// never changes the result. pages must be an array, and its first element that does not read as a
// RunnerPage fails the whole result.
support::Result<std::vector<RunnerPage>> read_result(std::string_view json_text) {
  support::Json value = TRY(support::parse_json_strict(json_text));
  const support::Json* object = TRY(support::read_struct(value, "RunnerResult"));
  std::optional<bool> ok;  // required, not acted on
  const support::Json* pages = nullptr;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "ok") TRY(support::take_member(it.key(), it.value(), support::read_bool, ok));
    // Only a pointer is kept, so the array is read after every key has been seen; it points into
    // value, which lives until the function returns.
    if (it.key() == "pages") pages = &it.value();
  }
  if (!ok) return support::fail(support::missing_field("ok"));
  if (!pages) return support::fail(support::missing_field("pages"));
  if (!pages->is_array()) return support::fail(support::invalid_type(*pages, "a sequence"));
  std::vector<RunnerPage> out;
  for (const auto& page : *pages) out.push_back(TRY(read_page(page)));
  return out;
}

}  // namespace

ParseOutcome parse_runner_output(std::string_view out) {
  // Decoded lossily first, so stray invalid bytes in the runner's output cannot stop the search
  // for the result line.
  std::string text = support::utf8_lossy(out);
  std::optional<std::string_view> result_line;
  std::string_view rest = text;
  // A final line without a newline is still examined. A later result line replaces an earlier one.
  // Example: "log\r\nPREFIX{...}" leaves the second line, with any trailing carriage return
  // removed.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(knowledge_ai::kRunnerResultPrefix)) result_line = line;
  }
  if (!result_line) return support::fail("PaddleOCR 没有返回可解析结果");
  auto pages = read_result(result_line->substr(knowledge_ai::kRunnerResultPrefix.size()));
  if (!pages) return support::fail(fmt::format("解析 PaddleOCR 结果失败: {}", pages.error()));

  std::string joined;
  size_t recognised = 0;
  for (size_t i = 0; i < pages->size(); ++i) {
    // Trimmed before counting and joining. Example: page texts "abc" and "defgh" count 8, which is
    // enough, and join as "--- 第 1 页 ---\nabc\n\n--- 第 2 页 ---\ndefgh".
    std::string_view page_text = support::trim_unicode((*pages)[i].text);
    recognised += support::count_non_space(page_text);
    if (i) joined += "\n\n";
    joined += fmt::format("--- 第 {} 页 ---\n{}", (*pages)[i].page, page_text);
  }
  // Too little is a file without text (a blank scan), not a failed run.
  if (recognised < kMinPaddleRecognisedChars) return std::nullopt;
  // The page count is the number of page entries, not the highest page number the runner reported.
  return ParsedDocument{pages->size(), std::move(joined), std::string(kPaddleMethod)};
}

ParseOutcome run_paddle_ocr(platform::App& app, const std::filesystem::path& file) {
  std::filesystem::path dir = TRY(knowledge_ai::ocr_runtime_dir(app));
  auto python = knowledge_ai::runtime_python(dir);
  auto runner = knowledge_ai::runtime_runner(dir);
  if (!knowledge_ai::regular_file_exists(python) || !knowledge_ai::regular_file_exists(runner))
    return support::fail("PaddleOCR 高质量组件尚未安装");
  support::ProcessSpec spec;
  spec.program = python.string();
  spec.args = {runner.string(), file.string()};
  spec.env_set = knowledge_ai::runner_environment(dir);
  spec.stdin_null = true;
  auto run = support::run_and_capture(std::move(spec));
  if (!run) return support::fail(fmt::format("启动 PaddleOCR 失败: {}", support::os_error_text(run.error())));
  // A death by signal fails as well as a non-zero exit. The text is the runner's trimmed standard
  // error.
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0)
    return support::fail(
        fmt::format("PaddleOCR 识别失败: {}", support::trim_unicode(support::utf8_lossy(run->err))));
  return parse_runner_output(run->out);
}

}  // namespace knowledge_parsing
