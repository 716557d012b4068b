#pragma once
// PDFs and images with real text, drawn with pango and cairo.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

inline void draw_lines(cairo_t* cr, const std::string& text, double x, double y, int font_px) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  std::string font = "Noto Sans CJK SC " + std::to_string(font_px) + "px";
  PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

// A white image with the text in black, as a scanner would give it.
inline cairo_surface_t* render_text_image(const std::string& text, int width, int height, int font_px) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (!text.empty()) draw_lines(cr, text, 40, 40, font_px);
  cairo_destroy(cr);
  return surface;
}

inline void write_text_png(const std::filesystem::path& path, const std::string& text) {
  cairo_surface_t* surface = render_text_image(text, 900, 300, 36);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// One A4 page per text; with `scanned` each page is a picture of its text, so
// the PDF has no text layer.
inline void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages, bool scanned) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(pdf);
  for (const auto& text : pages) {
    if (scanned) {
      cairo_surface_t* image = render_text_image(text, 1190, 1684, 40);
      cairo_save(cr);
      cairo_scale(cr, 0.5, 0.5);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(image);
    } else if (!text.empty()) {
      draw_lines(cr, text, 40, 40, 14);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

}  // namespace testing_support
