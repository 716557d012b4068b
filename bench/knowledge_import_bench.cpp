// Import throughput on real documents: knowledge_import of a folder of text
// files and multi-page PDFs, made from the machine's own documentation (every
// third PDF set in two columns), beside copying the same folder with `cp` and
// taking both texts of each PDF (reading order and as laid out, as the import
// does) with `pdftotext`, one command after another and 8 at once. Each
// import goes into a fresh store; wall and CPU time are medians over
// alternated runs. Needs poppler-utils.
// Usage: bench_knowledge_import [text_files] [pdf_files] [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/libraries.h"
#include "knowledge/source_import.h"
#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/parser_pool.h"
#include "knowledge_parsing/render_fixture.h"
#include "machine_text.h"
#include "side_by_side.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bench_sides::Command;
using bench_sides::Side;

constexpr size_t kAtOnce = 8;

bool import_into_fresh_store(const fs::path& data, const std::vector<std::string>& paths, size_t expected) {
  std::error_code ec;
  fs::remove_all(data, ec);
  testing_support::FakeApp app;
  app.data_dir_ = data;
  auto libraries = knowledge::create_library(app, "bench", "");
  if (!libraries) return std::fprintf(stderr, "%s\n", libraries.error().c_str()), false;
  auto imported = knowledge::import_sources(app, libraries->at(0).id, paths);
  if (!imported) return std::fprintf(stderr, "%s\n", imported.error().c_str()), false;
  for (const auto& w : imported->warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  size_t ready = std::count_if(imported->sources.begin(), imported->sources.end(),
                               [](const auto& s) { return s.status == "ready"; });
  return imported->warnings.empty() && ready == expected;
}

}  // namespace

int main(int argc, char** argv) {
  int text_files = argc > 1 ? std::max(0, std::atoi(argv[1])) : 20;
  int pdf_files = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (text_files + pdf_files > static_cast<int>(knowledge::kMaxImportPaths)) {
    std::fprintf(stderr, "at most %zu files per import\n", knowledge::kMaxImportPaths);
    return 2;
  }
  if (!bench_sides::run_commands({{"sh", "-c", "command -v pdftotext >/dev/null"}}, 1)) {
    std::fprintf(stderr, "cannot run: pdftotext is needed (poppler-utils)\n");
    return 1;
  }
  bench_sides::print_load();
  testing_support::TempDir dir;
  auto folder = dir / "folder";
  fs::create_directories(folder);

  // The larger documents become PDFs of several pages, the rest text files.
  auto docs = bench_text::machine_documents(64u << 20, 4096);
  std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  if (docs.size() < static_cast<size_t>(text_files + pdf_files)) {
    std::fprintf(stderr, "only %zu documents of real text found on this machine\n", docs.size());
    return 1;
  }
  std::vector<std::string> paths;
  std::vector<fs::path> pdfs;
  size_t pages = 0;
  for (int i = 0; i < pdf_files; ++i) {
    // Spread over the larger documents rather than only the very largest.
    const auto& doc = docs[static_cast<size_t>(i) * 2 % docs.size()];
    auto path = folder / ("doc" + std::to_string(i) + ".pdf");
    testing_support::write_flowed_pdf(path, doc.paragraphs, i % 3 == 2 ? 2 : 1);
    auto pdf = knowledge_parsing::PdfFile::open(path);
    if (!pdf) return std::fprintf(stderr, "cannot open %s\n", path.c_str()), 1;
    pages += static_cast<size_t>((*pdf)->page_count());
    paths.push_back(path.string());
    pdfs.push_back(path);
  }
  for (int i = 0; i < text_files; ++i) {
    const auto& doc = docs[static_cast<size_t>(i) * 2 + 1];
    auto path = folder / ("note" + std::to_string(i) + ".md");
    std::ofstream out(path);
    for (const auto& p : doc.paragraphs) out << p << "\n\n";
    paths.push_back(path.string());
  }
  uint64_t bytes = 0;
  for (const auto& p : paths) bytes += fs::file_size(p);

  std::vector<Command> copy = {{"cp", "-r", folder, dir / "copy"}};
  std::vector<Command> extract;
  for (const auto& pdf : pdfs) {
    auto copied = (dir / "copy" / "folder" / pdf.filename()).string();
    extract.push_back({"pdftotext", copied, copied + ".reading.txt"});
    extract.push_back({"pdftotext", "-layout", copied, copied + ".layout.txt"});
  }
  auto tools = [&](size_t at_once) {
    std::error_code ec;
    fs::remove_all(dir / "copy", ec);
    fs::create_directories(dir / "copy");
    return bench_sides::run_commands(copy, 1) && bench_sides::run_commands(extract, at_once);
  };
  std::vector<Side> sides = {
      {"knowledge_import", false,
       [&] {
         bool imported = import_into_fresh_store(dir / "data", paths, paths.size());
         // The text worker's time counts once it has exited.
         knowledge_parsing::end_idle_parsers();
         return imported;
       },
       {}},
      {"cp + pdftotext, one after another", true, [&] { return tools(1); }, {}},
      {"cp + pdftotext, 8 commands at once", true, [&] { return tools(kAtOnce); }, {}},
  };
  bench_sides::alternate(sides, runs);
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("import of %d text files and %d PDFs (%zu pages), %.1f MB, %d runs (times as multiples of the import):\n",
              text_files, pdf_files, pages, mb, runs);
  bench_sides::print_sides(sides, static_cast<double>(text_files + pdf_files), "files");
  std::printf("  import: %.2f MB/s, %.1f PDF pages/s\n", mb / bench_sides::median(sides[0].costs).wall,
              static_cast<double>(pages) / bench_sides::median(sides[0].costs).wall);
  return 0;
}
