// The PDF text layer and OCR against the command-line tools on the same files:
//   text layer: pages per second of our extractor and of `pdftotext`;
//   OCR: seconds per page of our scanned-PDF OCR (pages in parallel) and of
//   the `tesseract` command run on each page image in turn.
// Needs poppler-utils and tesseract-ocr. Usage: bench_text_extraction [text_pages] [scanned_pages]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "knowledge_parsing/local_ocr.h"
#include "knowledge_parsing/pdf_document.h"
#include "knowledge_parsing/render_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  auto run = support::run_and_capture(program, args);
  return run && WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
}

std::string page_text(int i) {
  std::string text = "Page " + std::to_string(i + 1) + ": 知识库测试 Hello PDF world.\n";
  for (int line = 0; line < 30; ++line)
    text += "Line " + std::to_string(line) + " of ordinary text with figures 12.5% and 中文内容。\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int text_pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int scanned_pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  if (!run_quiet("sh", {"-c", "command -v pdftotext && command -v tesseract"})) {
    std::fprintf(stderr, "cannot run: pdftotext and tesseract are needed (poppler-utils, tesseract-ocr)\n");
    return 1;
  }
  testing_support::TempDir dir;

  // Text layer.
  std::vector<std::string> texts;
  for (int i = 0; i < text_pages; ++i) texts.push_back(page_text(i));
  auto text_pdf = dir / "text.pdf";
  testing_support::write_pdf(text_pdf, texts, false);
  auto start = Clock::now();
  auto pages = knowledge_parsing::extract_pdf_page_texts(text_pdf);
  double ours = seconds_since(start);
  if (!pages) return std::fprintf(stderr, "extract: %s\n", pages.error().c_str()), 1;
  start = Clock::now();
  if (!run_quiet("pdftotext", {text_pdf.string(), (dir / "out.txt").string()})) return 1;
  double tool = seconds_since(start);
  std::printf("text layer, %d pages: ours %.1f pages/s, pdftotext %.1f pages/s, ratio %.2fx\n", text_pages,
              text_pages / ours, text_pages / tool, tool / ours);

  // OCR: the same page images, in a scanned PDF for us and as PNGs for the command.
  std::vector<std::string> scans;
  for (int i = 0; i < scanned_pages; ++i) scans.push_back(page_text(i).substr(0, 400));
  auto scan_pdf = dir / "scan.pdf";
  testing_support::write_pdf(scan_pdf, scans, true);
  std::vector<std::string> pngs;
  for (int i = 0; i < scanned_pages; ++i) {
    auto png = (dir / ("page" + std::to_string(i) + ".png")).string();
    cairo_surface_t* image = testing_support::render_text_image(scans[static_cast<size_t>(i)], 1190, 1684, 40);
    cairo_surface_write_to_png(image, png.c_str());
    cairo_surface_destroy(image);
    pngs.push_back(png);
  }
  start = Clock::now();
  auto doc = knowledge_parsing::run_tesseract_ocr(scan_pdf, "pdf");
  ours = seconds_since(start);
  if (!doc || !*doc) return std::fprintf(stderr, "ocr failed\n"), 1;
  start = Clock::now();
  for (const auto& png : pngs)
    if (!run_quiet("tesseract", {png, "stdout", "-l", "chi_sim+eng"})) return 1;
  tool = seconds_since(start);
  std::printf("OCR, %d pages: ours %.2f s/page, tesseract command %.2f s/page, ratio %.2fx\n", scanned_pages,
              ours / scanned_pages, tool / scanned_pages, tool / ours);
  return 0;
}
