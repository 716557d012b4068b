#pragma once
// Small PDFs that cost a reader far more than their size: forms that draw
// forms, many pages sharing one dense content stream, and page counts and
// cross-reference tables declared far beyond what the file holds.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

namespace testing_support {

namespace detail {

// Objects numbered from 1 in the order given, with the cross-reference table;
// `trailer` adds entries to the trailer, `eof` is the file's last line.
inline void write_pdf_objects(const std::filesystem::path& path, const std::vector<std::string>& objects,
                              const std::string& trailer = "", const std::string& eof = "%%EOF") {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    std::string n = std::to_string(at);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R" + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n" + eof + "\n";
  std::ofstream(path, std::ios::binary) << out;
}

inline std::string stream_object(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace detail

// `pages` pages drawing form 1; form k draws form k+1 `fanout` times, and
// the deepest draws one word: fanout^depth words a page for a file of a few
// kilobytes.
inline void write_nested_form_pdf(const std::filesystem::path& path, int depth, int fanout = 10, int pages = 1) {
  // 1 catalog, 2 pages, 3 font, 4 first page, 5 page content, 6.. forms, then the other pages.
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /X 6 0 R >> >> "
      "/Contents 5 0 R >>";
  std::string kids = "4 0 R";
  for (int i = 1; i < pages; ++i) kids += " " + std::to_string(5 + depth + i) + " 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      page,
      detail::stream_object("", "/X Do"),
  };
  for (int level = 1; level <= depth; ++level) {
    std::string data, resources;
    if (level == depth) {
      data = "BT /F1 1 Tf 0 0 Td (w) Tj ET";
      resources = "/Font << /F1 3 0 R >>";
    } else {
      for (int i = 0; i < fanout; ++i) data += "q 1 0 0 1 " + std::to_string(i) + " 0 cm /X Do Q\n";
      resources = "/XObject << /X " + std::to_string(6 + level) + " 0 R >>";
    }
    objects.push_back(detail::stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << " +
                                                resources + " >>",
                                            data));
  }
  for (int i = 1; i < pages; ++i) objects.push_back(page);
  detail::write_pdf_objects(path, objects);
}

// `pages` pages that all show one content stream of `lines` lines of
// `chars` letters each, set small so that every letter has a place of its own.
inline void write_shared_stream_pdf(const std::filesystem::path& path, int pages, int lines, int chars) {
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  std::string line(static_cast<size_t>(chars), 'x');
  for (size_t i = 0; i < line.size(); i += 8) line[i] = ' ';
  std::string data = "BT /F1 1 Tf 10 830 Td 1.2 TL\n";
  for (int i = 0; i < lines; ++i) data += "(" + line + ") '\n";
  data += "ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      detail::stream_object("", data),
  };
  for (int i = 0; i < pages; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents 4 0 R >>");
  detail::write_pdf_objects(path, objects);
}

// A page of text behind a password: the standard security handler with a
// user key that no empty password opens.
inline void write_locked_pdf(const std::filesystem::path& path) {
  std::string key(64, 'a');
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 5 0 R >>",
      detail::stream_object("", "BT /F1 12 Tf 72 700 Td (Locked words) Tj ET"),
      "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + key + "> /U <" + std::string(64, 'b') + "> >>",
  };
  detail::write_pdf_objects(path, objects,
                            " /Encrypt 6 0 R /ID [<" + std::string(32, 'c') + "> <" + std::string(32, 'c') + ">]",
                            "%EOF");
}

// How a file declares its cross-reference entries: a compressed stream of
// that many rows (all but the real objects free), or a table of the real
// objects whose trailer declares that size.
enum class DeclaredXref { Stream, TrailerSize };

// One real page of text under a page tree that declares `declared_pages`,
// with `xref_entries` cross-reference entries: a file of some tens of
// kilobytes at most.
inline void write_declared_pages_pdf(const std::filesystem::path& path, long declared_pages, long xref_entries,
                                     DeclaredXref form = DeclaredXref::Stream) {
  std::string text = "BT /F1 12 Tf 72 700 Td (Declared pages) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count " + std::to_string(declared_pages) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 5 0 R >>",
      detail::stream_object("", text),
  };
  if (form == DeclaredXref::TrailerSize) {
    detail::write_pdf_objects(path, objects);
    // The table lists the real objects; the trailer declares the rest.
    std::ifstream in(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::string size = "/Size " + std::to_string(objects.size() + 1) + " ";
    out.replace(out.rfind(size), size.size(), "/Size " + std::to_string(xref_entries) + " ");
    std::ofstream(path, std::ios::binary) << out;
    return;
  }
  std::string out = "%PDF-1.5\n";
  // Rows of /W [1 4 1]: type, offset, generation.
  auto row = [](std::string& rows, int type, size_t offset, int generation) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((offset >> shift) & 0xff);
    rows += static_cast<char>(generation);
  };
  std::string rows;
  row(rows, 0, 0, 0xff);
  for (size_t i = 0; i < objects.size(); ++i) {
    row(rows, 1, out.size(), 0);
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  row(rows, 1, xref, 0);
  rows.resize(static_cast<size_t>(xref_entries) * 6, '\0');
  std::string packed(compressBound(rows.size()), '\0');
  uLongf packed_size = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
            rows.size(), 9);
  packed.resize(packed_size);
  out += std::to_string(objects.size() + 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_entries) +
         " /W [1 4 1] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" +
         packed + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace testing_support
