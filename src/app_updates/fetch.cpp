#include "app_updates/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace app_updates {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const FetchOptions* options = nullptr;
  FetchResult result;
  std::string reason;  // of the last status line
  bool too_large = false;
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->reason.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) t->reason = std::string(line.substr(sp2 + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a failed request is not the package: drop it unseen.
  if (!is_success(status)) return n;
  std::optional<uint64_t> length;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
    length = static_cast<uint64_t>(announced);
  uint64_t max = t->options->max_bytes;
  if (max > 0 && (t->result.body.size() + n > max || (length && *length > max))) {
    t->too_large = true;
    return 0;
  }
  t->result.body.append(data, n);
  if (t->options->on_chunk) t->options->on_chunk(n, length);
  return n;
}

}  // namespace

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status, std::string_view server_reason) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: reason = server_reason; break;
  }
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

support::Result<FetchResult> fetch(const std::string& url, const FetchOptions& options) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return support::fail("failed to initialise the HTTP client");
  Transfer t;
  t.curl = curl;
  t.options = &options;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // A stalled transfer ends instead of hanging the install for ever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (t.too_large) return support::fail(fmt::format("the answer is larger than {} bytes", options.max_bytes));
  if (rc != CURLE_OK) return support::fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  t.result.status = status;
  t.result.status_text = status_text(status, t.reason);
  if (!is_success(status)) t.result.body.clear();
  return std::move(t.result);
}

}  // namespace app_updates
