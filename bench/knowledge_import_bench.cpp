// Import throughput: files and MB per second of knowledge_import on a folder
// of text files and text-layer PDFs, beside copying the same folder with `cp`
// and extracting each PDF with `pdftotext`, as a ratio of the two times.
// Needs poppler-utils. Usage: bench_knowledge_import [text_files] [pdf_files]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/libraries.h"
#include "knowledge/source_import.h"
#include "knowledge_parsing/render_fixture.h"
#include "support/fake_app.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  auto run = support::run_and_capture(program, args);
  return run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
}

std::string paragraph(int i) {
  std::string text;
  for (int line = 0; line < 400; ++line)
    text += "Document " + std::to_string(i) + " line " + std::to_string(line) + ": 知识库导入测试 ordinary text.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int text_files = argc > 1 ? std::atoi(argv[1]) : 30;
  int pdf_files = argc > 2 ? std::atoi(argv[2]) : 20;
  if (text_files + pdf_files > static_cast<int>(knowledge::kMaxImportPaths)) {
    std::fprintf(stderr, "at most %zu files per import\n", knowledge::kMaxImportPaths);
    return 2;
  }
  testing_support::TempDir dir;
  auto folder = dir / "folder";
  fs::create_directories(folder);
  std::vector<std::string> paths;
  uint64_t bytes = 0;
  for (int i = 0; i < text_files; ++i) {
    auto path = folder / ("note" + std::to_string(i) + ".md");
    std::ofstream(path) << paragraph(i);
    paths.push_back(path.string());
  }
  for (int i = 0; i < pdf_files; ++i) {
    auto path = folder / ("doc" + std::to_string(i) + ".pdf");
    testing_support::write_pdf(path, {paragraph(i).substr(0, 3000), paragraph(i + 1).substr(0, 3000)}, false);
    paths.push_back(path.string());
  }
  for (const auto& p : paths) bytes += fs::file_size(p);

  testing_support::FakeApp app;
  app.data_dir_ = dir / "data";
  auto libraries = knowledge::create_library(app, "bench", "");
  if (!libraries) {
    std::fprintf(stderr, "%s\n", libraries.error().c_str());
    return 1;
  }
  auto start = Clock::now();
  auto imported = knowledge::import_sources(app, libraries->at(0).id, paths);
  double ours = seconds_since(start);
  if (!imported || !imported->warnings.empty()) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }

  start = Clock::now();
  if (!run_quiet("cp", {"-r", folder.string(), (dir / "copy").string()})) return 1;
  for (int i = 0; i < pdf_files; ++i) {
    auto pdf = dir / "copy" / ("doc" + std::to_string(i) + ".pdf");
    if (!run_quiet("pdftotext", {pdf.string(), pdf.string() + ".txt"})) return 1;
  }
  double tools = seconds_since(start);

  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  double files = text_files + pdf_files;
  std::printf("import:           %.1f files/s, %.2f MB/s (%.3f s)\n", files / ours, mb / ours, ours);
  std::printf("cp + pdftotext:   %.1f files/s, %.2f MB/s (%.3f s)\n", files / tools, mb / tools, tools);
  std::printf("ratio (import time / tools time): %.2f\n", ours / tools);
  return 0;
}
