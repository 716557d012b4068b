/*
 * Decides from address text alone what a window may load, download, hand to the system browser or
 * answer on the app's own schemes, and builds the WebKit content-rule list that enforces cookie
 * and top-page limits. Most checks rest on url_on_origin, a prefix match that also looks at the
 * character after the origin. web_origin normalizes http(s) addresses through libcurl, so origins
 * written differently compare equal. No state is kept between calls.
 */
#include "platform/api/page_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/api/builder.h"
#include "support/json.h"
#include "support/url.h"

namespace platform {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool from_our_pages(std::string_view value) { return is_local_page_url(value); }

// The address as a content rule's pattern: every character that means more
// than itself escaped.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.*+?^$[](){}|").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool url_on_origin(std::string_view url, std::string_view origin) {
  // An empty origin matches nothing.
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_page_scheme_url(std::string_view url) {
  // The size test guards the index read: text equal to the bare scheme is refused, and the scheme
  // followed by ":" is enough.
  return starts_with_nocase(url, kPageScheme) && url.size() > kPageScheme.size() && url[kPageScheme.size()] == ':';
}

std::string frame_ancestors_policy(const std::optional<std::string>& framer_origin) {
  return fmt::format("frame-ancestors {}", framer_origin ? *framer_origin : std::string("'none'"));
}

bool is_browser_address(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

bool download_allowed(std::string_view url, std::string_view referer,
                      const std::optional<std::string>& harness_origin,
                      std::span<const std::string> top_page_addresses) {
  if (!harness_origin || harness_origin->empty()) return false;
  // A referrer off the harness origin refuses both branches below.
  if (!referer.empty() && !url_on_origin(referer, *harness_origin)) return false;
  if (url_on_origin(url, *harness_origin)) {
    // Fragments are cut before comparing, so a referrer ".../p#a" matches a top-page address
    // ".../p#b".
    auto without_fragment = [](std::string_view a) { return a.substr(0, a.find('#')); };
    return !referer.empty() && std::any_of(top_page_addresses.begin(), top_page_addresses.end(), [&](const auto& page) {
      return url_on_origin(page, *harness_origin) && without_fragment(page) == without_fragment(referer);
    });
  }
  constexpr std::string_view kBlob = "blob:";
  return url.starts_with(kBlob) && url_on_origin(url.substr(kBlob.size()), *harness_origin) &&
         url.size() > kBlob.size() + harness_origin->size();
}

std::optional<std::string> web_origin(std::string_view url) {
  if (!is_browser_address(url)) return std::nullopt;
  support::CurlUrl parsed(curl_url());
  // An address libcurl cannot parse has no origin.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = support::url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = support::url_part(parsed.get(), CURLUPART_HOST);
  auto port = support::url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  // As the browser writes a host.
  for (char& c : *host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("{}://{}:{}", *scheme, *host, *port);
}

bool link_may_download(std::string_view url, std::string_view referer,
                       const std::optional<std::string>& harness_origin) {
  if (!is_browser_address(url)) return false;
  auto origin = web_origin(url);
  // What cannot be read is taken for the worst.
  if (!origin) return true;
  if (harness_origin && origin == web_origin(*harness_origin)) return false;
  if (referer.empty()) return true;
  auto from = web_origin(referer);
  // An unreadable referrer is treated as same-origin, the worst case, as above.
  return !from || *from == *origin;
}

bool asset_request_allowed(std::string_view origin_header, std::string_view referer_header) {
  // The Origin header must equal the page origin exactly, while the Referer may be any address of
  // our pages.
  return (origin_header.empty() || origin_header == kPageOrigin) &&
         (referer_header.empty() || from_our_pages(referer_header));
}

bool page_request_allowed(std::string_view origin_header, std::string_view referer_header,
                          const std::optional<std::string>& framer_origin) {
  auto named_ok = [&](std::string_view value) {
    return value.empty() || from_our_pages(value) || value == kPageOrigin ||
           (framer_origin && url_on_origin(value, *framer_origin));
  };
  return named_ok(origin_header) && named_ok(referer_header);
}

std::string content_rules_json(std::string_view harness_origin) {
  support::Json rules = support::Json::array();
  auto rule = [&](support::Json trigger, const char* action) {
    rules.push_back({{"trigger", std::move(trigger)}, {"action", {{"type", action}}}});
  };
  auto on = [](std::string_view origin) { return "^" + literal_pattern(origin) + "/"; };
  const support::Json top_document = {{"resource-type", {"document"}}, {"load-context", {"top-frame"}}};
  auto top = [&](std::string filter) {
    support::Json trigger = top_document;
    trigger["url-filter"] = std::move(filter);
    return trigger;
  };

  // Rules apply in order: cookies are blocked everywhere first, and each later
  // ignore-previous-rules lifts that block for the addresses it matches.
  rule({{"url-filter", ".*"}}, "block-cookies");
  rule({{"url-filter", on(harness_origin)}}, "ignore-previous-rules");
  for (auto [web, socket] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}})
    if (harness_origin.starts_with(web))
      rule({{"url-filter", on(std::string(socket) + std::string(harness_origin.substr(std::string_view(web).size())))}},
           "ignore-previous-rules");

  // The same pattern for top-frame documents only: block all, then allow our pages and the
  // harness. Subframes and other resource types match none of these three triggers.
  rule(top(".*"), "block");
  rule(top(on(kPageOrigin)), "ignore-previous-rules");
  rule(top(on(harness_origin)), "ignore-previous-rules");
  return support::dump_json(rules);
}

}  // namespace platform
