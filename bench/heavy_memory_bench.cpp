// Peak memory of work a page or a small file can ask for, each case in a
// child process of its own so that its peak (VmHWM) is its own:
//   status probes: N text-recognition availability checks at once (the
//     probe runs in a text worker, whose peak is given too);
//   amplifying workbook: 100 sheets naming one 1 MiB shared string 10 times;
//   huge image: a small PNG declaring 15000x15000 pixels;
//   hostile PDFs read by a text worker (under its data limit): one page
//     declaring five million pages over a 5,000,010-entry xref stream, a
//     trailer declaring twenty million entries, 128 pages of nested forms.
// Usage: bench_heavy_memory [concurrent_probes]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <leptonica/allheaders.h>

#include "knowledge_parsing/engines/office_document.h"
#include "knowledge_parsing/engines/tesseract_ocr.h"
#include "knowledge_parsing/hostile_pdf.h"
#include "knowledge_parsing/ocr_languages.h"
#include "knowledge_parsing/parser_calls.h"
#include "knowledge_parsing/parser_pool.h"
#include "knowledge_parsing/zip_fixture.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs the case in a child; prints its outcome, time and peak.
void measure(const char* name, const std::function<std::string()>& work) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    long before = peak_kib();
    auto start = Clock::now();
    std::string outcome = work();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%-22s %8.2f s  peak %7.1f MiB (%.1f MiB at start, workers %.1f MiB)  %s\n", name, seconds,
                peak_kib() / 1024.0, before / 1024.0, children.ru_maxrss / 1024.0, outcome.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int probes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  testing_support::TempDir dir;

  measure("status probes", [&] {
    std::vector<std::thread> threads;
    std::atomic<int> present{0};
    for (int i = 0; i < probes; ++i)
      threads.emplace_back([&] { present += knowledge_parsing::tesseract_languages_present() ? 1 : 0; });
    for (auto& t : threads) t.join();
    knowledge_parsing::end_idle_parsers();
    return std::to_string(probes) + " calls, " + std::to_string(present.load()) + " present, " +
           std::to_string(knowledge_parsing::language_probes_made()) + " probes";
  });

  auto workbook = dir / "amplifying.xlsx";
  {
    std::string row = "<row>";
    for (int i = 0; i < 10; ++i) row += R"(<c t="s"><v>0</v></c>)";
    std::string sheet = R"(<worksheet xmlns="s"><sheetData>)" + row + "</row></sheetData></worksheet>";
    testing_support::ZipEntries entries = {
        {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"}};
    for (int i = 1; i <= 100; ++i) entries.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet);
    testing_support::write_zip(workbook, entries);
  }
  measure("amplifying workbook", [&] {
    auto doc = *knowledge_parsing::parse_office_document(workbook, "xlsx");
    return doc ? std::to_string(doc->text.size() >> 20) + " MiB of text" : doc.error();
  });

  auto image = dir / "huge.png";
  Pix* pix = pixCreate(15000, 15000, 8);
  pixSetAllArbitrary(pix, 255);
  pixWrite(image.c_str(), pix, IFF_PNG);
  pixDestroy(&pix);
  measure("huge image", [&] {
    auto doc = knowledge_parsing::recognise_image(image);
    return doc ? std::string(*doc ? "read" : "no text") : doc.error();
  });

  auto declared = dir / "declared.pdf", beyond = dir / "beyond.pdf", nested = dir / "nested.pdf";
  testing_support::write_declared_pages_pdf(declared, 5'000'000, 5'000'010);
  testing_support::write_declared_pages_pdf(beyond, 20'000'000, 20'000'010, testing_support::DeclaredXref::TrailerSize);
  testing_support::write_nested_form_pdf(nested, 9, 10, 128);
  for (const auto& [name, pdf] : {std::pair{"declared pages", declared}, std::pair{"declared xref", beyond},
                                  std::pair{"nested forms x128", nested}}) {
    measure(name, [&] {
      auto pages = knowledge_parsing::pdf_page_texts_in_worker(pdf);
      knowledge_parsing::end_idle_parsers();
      if (!pages) return pages.error();
      return *pages ? std::to_string((*pages)->size()) + " pages" : std::string("left to OCR");
    });
  }
  return 0;
}
