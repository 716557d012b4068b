#pragma once
#include <span>
#include <string_view>

namespace platform {

struct EmbeddedPage {
  std::string_view path;     // "/index.html"
  std::string_view content;  // raw bytes
};

// The page set, taken whole from pages/ at build time.
std::span<const EmbeddedPage> embedded_pages();

}  // namespace platform
