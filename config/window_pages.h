#pragma once
// Which page each window may show, and who may frame the embedded pages.
#include <optional>
#include <string>
#include <string_view>

namespace config {

// Every window shows the embedded pages; "main" also the harness's own pages
// (its origin of this run, see is_harness_page_url).
bool window_may_show(std::string_view window_label, std::string_view url);

// "http://127.0.0.1:<port>" of the running harness, the one origin whose
// pages may frame the embedded ones; none before the harness is ready.
std::optional<std::string> harness_origin();

}  // namespace config
