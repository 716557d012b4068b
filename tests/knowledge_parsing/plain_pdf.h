/*
 * Builds the whole PDF as a string in one pass. Objects are appended in order while their byte
 * offsets are collected, then the cross-reference table and trailer that point back at them are
 * added, and the result is saved in binary mode so no byte or offset shifts.
 */
#pragma once
// A PDF of many pages, each holding one line of text in a standard font (none
// embedded): quick to write at thousands of pages.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

// Page i (from 1) reads "{line} {i}".
inline void write_plain_pdf(const std::filesystem::path& path, int pages, const std::string& line = "Page") {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Object numbers follow the order of the calls, starting at 1. Each offset is taken before the
  // object is appended, so the cross-reference points at its header.
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  // Page i (from 0) is object 4 + 2i and its contents are object 5 + 2i, after the catalog, page
  // tree and font at 1 to 3; page 0 uses 4 and 5.
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
           "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string text = "BT /F1 12 Tf 72 770 Td (" + line + " " + std::to_string(i + 1) + ") Tj ET";
    object("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  size_t xref = out.size();
  // Entry 0 is the free-list head, so the table holds one entry more than there are objects.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    std::string n = std::to_string(at);
    // Each offset is padded to 10 digits, giving the fixed-width lines the cross-reference table
    // needs.
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace testing_support
