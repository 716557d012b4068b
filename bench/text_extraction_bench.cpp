// The PDF text layer and OCR beside the command-line tools, on the same pages
// and the same images, over real text from the machine's documentation.
//   Text layer: our extractor (each page in reading order and as laid out, page
//   ranges side by side) beside `pdftotext` giving the same two texts, as two
//   commands over the whole file and as 8 commands at once over page ranges.
//   OCR: our scanned-PDF OCR (render and recognise, pages side by side) and
//   one of our readers over the rendered page images in turn, beside the
//   `tesseract` command on those same images, one after another and 8 at once.
// Both sides run with OMP_THREAD_LIMIT=1, as the product sets for itself.
// Wall and CPU time are medians over alternated runs.
// Needs poppler-utils and tesseract-ocr.
// Usage: bench_text_extraction [text_pages] [scanned_pages] [runs]
#include <cairo-pdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge_parsing/engines/tesseract_ocr.h"
#include "knowledge_parsing/engines/pdf_document.h"
#include "knowledge_parsing/render_fixture.h"
#include "knowledge_parsing/engines/tesseract_reader.h"
#include "machine_text.h"
#include "side_by_side.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bench_sides::Command;
using bench_sides::Side;

constexpr size_t kAtOnce = 8;

// Real paragraphs, at least `bytes` of them, in the machine's path order.
std::vector<std::string> paragraphs(size_t bytes) {
  std::vector<std::string> out;
  for (auto& doc : bench_text::machine_documents(bytes, 2048))
    for (auto& p : doc.paragraphs) out.push_back(std::move(p));
  return out;
}

// Pages that are pictures of their text, as a scanner makes them.
void write_scanned_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(pdf);
  for (const auto& text : pages) {
    testing_support::paint_scanned_page(cr, text, 26, true);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

bool write_pgm(const fs::path& path, const knowledge_parsing::GrayImage& image) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << image.width << ' ' << image.height << "\n255\n";
  for (int row = 0; row < image.height; ++row)
    out.write(reinterpret_cast<const char*>(image.pixels.data()) + static_cast<size_t>(row) * image.bytes_per_line,
              image.width);
  return static_cast<bool>(out);
}

void print_group(const char* title, const std::vector<Side>& sides, const std::vector<size_t>& which, double units,
                 const char* unit) {
  std::printf("%s\n", title);
  std::vector<Side> picked;
  for (size_t i : which) picked.push_back(sides[i]);
  bench_sides::print_sides(picked, units, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int text_pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int scanned_pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (!bench_sides::run_commands({{"sh", "-c", "command -v pdftotext >/dev/null && command -v tesseract >/dev/null"}}, 1)) {
    std::fprintf(stderr, "cannot run: pdftotext and tesseract are needed (poppler-utils, tesseract-ocr)\n");
    return 1;
  }
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  bench_sides::print_load();
  testing_support::TempDir dir;

  // Text layer: real documentation flowed over A4 pages.
  auto text_pdf = dir / "text.pdf";
  testing_support::write_flowed_pdf(text_pdf, paragraphs(static_cast<size_t>(text_pages) * 4000), 1);
  auto probe = knowledge_parsing::extract_pdf_page_texts(text_pdf);
  if (!probe) return std::fprintf(stderr, "extract: %s\n", probe.error().c_str()), 1;
  int pages = static_cast<int>(probe->size());
  std::vector<Command> whole = {{"pdftotext", text_pdf, dir / "reading.txt"},
                                {"pdftotext", "-layout", text_pdf, dir / "layout.txt"}};
  std::vector<Command> ranges;
  for (size_t r = 0; r < kAtOnce; ++r) {
    int first = pages * static_cast<int>(r) / static_cast<int>(kAtOnce) + 1;
    int last = pages * static_cast<int>(r + 1) / static_cast<int>(kAtOnce);
    if (first > last) continue;
    auto f = std::to_string(first), l = std::to_string(last), out = (dir / ("range" + std::to_string(r))).string();
    ranges.push_back({"pdftotext", "-f", f, "-l", l, text_pdf, out + "-reading.txt"});
    ranges.push_back({"pdftotext", "-layout", "-f", f, "-l", l, text_pdf, out + "-layout.txt"});
  }
  std::vector<Side> text_sides = {
      {"ours: both texts, page ranges side by side", false,
       [&] { return knowledge_parsing::extract_pdf_page_texts(text_pdf).has_value(); }, {}},
      {"pdftotext: both texts, one after another", true, [&] { return bench_sides::run_commands(whole, 1); }, {}},
      {"pdftotext: both texts, 8 commands at once", true, [&] { return bench_sides::run_commands(ranges, kAtOnce); },
       {}},
  };
  bench_sides::alternate(text_sides, runs);
  std::printf("text layer, %d pages, %.1f MB PDF, %d runs (times as multiples of ours):\n", pages,
              static_cast<double>(fs::file_size(text_pdf)) / 1e6, runs);
  bench_sides::print_sides(text_sides, pages, "pages");

  // OCR: the same rendered page images on both sides.
  std::vector<std::string> scans;
  std::string page;
  for (auto& p : paragraphs(static_cast<size_t>(scanned_pages) * 1500)) {
    page += p + "\n";
    if (page.size() >= 1200) {
      scans.push_back(bench_text::cut_utf8(page, 1500));
      page.clear();
      if (static_cast<int>(scans.size()) == scanned_pages) break;
    }
  }
  scanned_pages = static_cast<int>(scans.size());
  auto scan_pdf = dir / "scan.pdf";
  write_scanned_pdf(scan_pdf, scans);
  auto pdf = knowledge_parsing::PdfFile::open(scan_pdf);
  if (!pdf) return std::fprintf(stderr, "cannot open the scanned PDF\n"), 1;
  std::vector<knowledge_parsing::GrayImage> images;
  std::vector<Command> tesseract;
  for (int i = 0; i < scanned_pages; ++i) {
    auto image = (*pdf)->render_fitted(i, knowledge_parsing::kOcrRenderWidth, knowledge_parsing::kOcrRenderHeight);
    if (!image) return std::fprintf(stderr, "cannot render page %d\n", i + 1), 1;
    auto pgm = dir / ("page" + std::to_string(i) + ".pgm");
    if (!write_pgm(pgm, *image)) return std::fprintf(stderr, "cannot write %s\n", pgm.c_str()), 1;
    tesseract.push_back({"tesseract", pgm, dir / ("page" + std::to_string(i)), "-l", knowledge_parsing::kTesseractLanguages,
                         "--oem", "1", "--psm", "3", "--dpi", std::to_string(image->dpi)});
    images.push_back(std::move(*image));
  }
  std::vector<Side> ocr_sides = {
      {"ours: one reader, the images in turn", false,
       [&] {
         auto reader = knowledge_parsing::TesseractReader::create();
         if (!reader) return false;
         for (const auto& image : images)
           if (!(*reader)->read(image)) return false;
         return true;
       },
       {}},
      {"tesseract command, one after another", true, [&] { return bench_sides::run_commands(tesseract, 1); }, {}},
      {"ours: scanned PDF, render and OCR side by side", false,
       [&] {
         auto doc = knowledge_parsing::recognise_pdf(scan_pdf);
         return doc.has_value();
       },
       {}},
      {"tesseract command, 8 at once", true, [&] { return bench_sides::run_commands(tesseract, kAtOnce); }, {}},
  };
  bench_sides::alternate(ocr_sides, runs);
  std::printf("OCR, %d page images of %dx%d, %d runs (times as multiples of ours):\n", scanned_pages,
              images.front().width, images.front().height, runs);
  print_group(" one at a time:", ocr_sides, {0, 1}, scanned_pages, "pages");
  print_group(" side by side (ours also renders each page):", ocr_sides, {2, 3}, scanned_pages, "pages");
  return 0;
}
