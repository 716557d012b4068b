#pragma once
// What a window may show, who may frame the embedded pages and what goes to
// the system browser: plain rules on addresses, kept free of WebKit.
#include <optional>
#include <span>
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

// A download the harness page started: on the harness origin and asked for
// by the window's top page, its referrer one of that page's addresses (a
// frame names its own address, or none); or a blob: one made by a page of
// that origin, which names no referrer or one of that origin. Nothing
// without a harness.
bool download_allowed(std::string_view url, std::string_view referer,
                      const std::optional<std::string>& harness_origin,
                      std::span<const std::string> top_page_addresses);

// The origin of an http(s) address as "scheme://host:port" (the port always
// written, user information dropped); none for any other address.
std::optional<std::string> web_origin(std::string_view url);

// Whether a followed link could be a download that a frame of another origin
// than the harness's made of its own address, which WebKit would fetch with
// the harness session outside the page rules: an http(s) address off the
// harness origin, asked for by a page of that same origin or by one that
// names no referrer (the download mark counts only on a link to its own
// page's origin). blob: and data: addresses fetch nothing.
bool link_may_download(std::string_view url, std::string_view referer,
                       const std::optional<std::string>& harness_origin);

// Whether a request of the asset scheme (library files) may be answered: a
// request naming an origin or referrer must name our own pages (theirs name
// none or ours). The address's token keeps out those that name none.
bool asset_request_allowed(std::string_view origin_header, std::string_view referer_header);

// Whether a request of the page scheme may be answered: a request naming an
// origin or referrer must name our pages or the framer origin (which frames
// the knowledge page). The windows' own loads name none.
bool page_request_allowed(std::string_view origin_header, std::string_view referer_header,
                          const std::optional<std::string>& framer_origin);

// WebKit content rules, applied before anything is sent:
// - cookies are kept to the harness origin ("http://host:port", its web
//   socket address too): every other address, another port of the same host
//   included, is sent none and may set none;
// - a window's top-level page may only come from our pages or the harness
//   origin: any other is never asked for, whichever frame asks.
std::string content_rules_json(std::string_view harness_origin);

}  // namespace platform
