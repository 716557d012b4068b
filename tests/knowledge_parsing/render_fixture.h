#pragma once
// PDFs and images with real text, drawn with pango and cairo.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The caller unrefs it. A width above 0 wraps the text at word boundaries.
inline PangoLayout* text_layout(cairo_t* cr, const std::string& text, int font_px, double width = 0) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  std::string font = "Noto Sans CJK SC " + std::to_string(font_px) + "px";
  PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (width > 0) pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

inline void draw_lines(cairo_t* cr, const std::string& text, double x, double y, int font_px, double width = 0) {
  PangoLayout* layout = text_layout(cr, text, font_px, width);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// Paragraphs flowed over A4 pages in `columns` columns, line by line, as a
// word processor lays out a document.
inline void write_flowed_pdf(const std::filesystem::path& path, const std::vector<std::string>& paragraphs,
                             int columns, int font_px = 11) {
  constexpr double kWidth = 595, kHeight = 842, kMargin = 50, kGap = 24;
  double column_width = (kWidth - 2 * kMargin - (columns - 1) * kGap) / columns;
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
  cairo_t* cr = cairo_create(pdf);
  cairo_set_source_rgb(cr, 0, 0, 0);
  int column = 0;
  double y = kMargin;
  for (const auto& paragraph : paragraphs) {
    PangoLayout* layout = text_layout(cr, paragraph, font_px, column_width);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      PangoRectangle line_box;
      pango_layout_iter_get_line_extents(iter, nullptr, &line_box);
      double height = static_cast<double>(line_box.height) / PANGO_SCALE;
      if (y + height > kHeight - kMargin) {
        y = kMargin;
        if (++column == columns) {
          column = 0;
          cairo_show_page(cr);
        }
      }
      double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter) - line_box.y) / PANGO_SCALE;
      cairo_move_to(cr, kMargin + column * (column_width + kGap), y + baseline);
      pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
      y += height;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    g_object_unref(layout);
    y += font_px * 0.8;
  }
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

// A white image with the text in black, as a scanner would give it; with
// `wrap` long lines are wrapped within the margins.
inline cairo_surface_t* render_text_image(const std::string& text, int width, int height, int font_px,
                                          bool wrap = false) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (!text.empty()) draw_lines(cr, text, 40, 40, font_px, wrap ? width - 80 : 0);
  cairo_destroy(cr);
  return surface;
}

inline void write_text_png(const std::filesystem::path& path, const std::string& text) {
  cairo_surface_t* surface = render_text_image(text, 900, 300, 36);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// A scanned A4 page: a picture of the text at twice the page's resolution.
inline void paint_scanned_page(cairo_t* cr, const std::string& text, int font_px, bool wrap = false) {
  cairo_surface_t* image = render_text_image(text, 1190, 1684, font_px, wrap);
  cairo_save(cr);
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// The text with its white space left out: layouts may break lines anywhere.
inline std::string without_space(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

struct FixturePage {
  std::string text;
  bool scanned = false;  // a picture of the text, with no text layer
};

// One A4 page each.
inline void write_pages_pdf(const std::filesystem::path& path, const std::vector<FixturePage>& pages) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(pdf);
  for (const auto& page : pages) {
    if (page.scanned) {
      paint_scanned_page(cr, page.text, 40);
    } else if (!page.text.empty()) {
      draw_lines(cr, page.text, 40, 40, 14);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

// One A4 page per text; with `scanned` each page is a picture of its text, so
// the PDF has no text layer.
inline void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages, bool scanned) {
  std::vector<FixturePage> out;
  for (const auto& text : pages) out.push_back({text, scanned});
  write_pages_pdf(path, out);
}

}  // namespace testing_support
