#pragma once
// Names for files a page downloads: never a path, never hidden, never one
// that is already there. Kept free of WebKit.
#include <string>
#include <string_view>

namespace platform {

// The file name a download is saved under: the last part of what the page
// suggested, without leading dots or spaces and without control characters,
// at most kMaxDownloadNameBytes bytes (the extension kept); "download" when
// nothing is left.
std::string download_file_name(std::string_view suggested);

// "name (n).ext" for n > 0, the name itself for n == 0.
std::string numbered_file_name(std::string_view name, int n);

inline constexpr size_t kMaxDownloadNameBytes = 200;

}  // namespace platform
