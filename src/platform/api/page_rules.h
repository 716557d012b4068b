#pragma once
// What a window may show, who may frame the embedded pages and what goes to
// the system browser: plain rules on addresses, kept free of WebKit.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True when the address lies on the origin ("scheme://host:port"): the origin
// followed by the end, "/", "?" or "#".
bool url_on_origin(std::string_view url, std::string_view origin);

// True for a document of the page scheme, whatever its host.
bool is_page_scheme_url(std::string_view url);

// The Content-Security-Policy of the page scheme's answers: only the framer
// origin may frame them, and nobody while there is none.
std::string frame_ancestors_policy(const std::optional<std::string>& framer_origin);

// Addresses handed to the system browser: http and https only, so a page
// cannot have a local file or another program opened.
bool is_browser_address(std::string_view url);

}  // namespace platform
