#include "support/http_client.h"

#include "support/curl_library.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <strings.h>

namespace support {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection cache kept across requests and threads; only connections
// are shared (no name cache: resolve pins stay each request's own).
class ConnectionShare {
 public:
  ConnectionShare() {
    handle_ = curl_share_init();
    if (!handle_) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionShare*>(user)->mutexes_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionShare*>(user)->mutexes_[data].unlock();
  }
  CURLSH* handle_ = nullptr;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

CURLSH* connection_share() {
  // Lives for the whole process: transfers on other threads may still use it at exit.
  static auto* share = new ConnectionShare();
  return share->handle();
}

// A thread's transfer loop, kept for the thread's life, for the requests
// whose connections go to the shared cache: no loop (and its wake-up pipe)
// is built and torn down on each request's path. Other requests keep a loop
// of their own, so no connection of theirs outlives them.
class ThreadLoop {
 public:
  ThreadLoop() : multi_(curl_multi_init()) {}
  ~ThreadLoop() {
    if (multi_) curl_multi_cleanup(multi_);
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
  // Null while a transfer of this thread runs in it (a callback that makes
  // a request of its own) or when it could not be made.
  CURLM* take() {
    // A loop that could not be made (descriptors short at the time) is tried again.
    if (!multi_) multi_ = curl_multi_init();
    if (busy_ || !multi_) return nullptr;
    busy_ = true;
    return multi_;
  }
  void give_back() { busy_ = false; }

 private:
  CURLM* multi_;
  bool busy_ = false;
};

struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  bool in_final_headers = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a header block; an interim 1xx block is followed by another.
    if (t->response.status >= 200 && t->request->on_head && !t->request->on_head(t->response)) return 0;
    return size * count;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (after 100 Continue etc.).
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.content_length.reset();
    t->response.status = 0;
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::from_chars(line.data() + sp1 + 1, line.data() + line.size(), t->response.status);
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->response.reason = std::string(line.substr(sp2 + 1));
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(name), std::string(value));
    if (strncasecmp(name.data(), "content-length", name.size()) == 0 && name.size() == 14) {
      try {
        t->response.content_length = std::stoull(std::string(value));
      } catch (...) {
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (t->request->on_chunk) {
    if (!t->request->on_chunk(chunk, t->response)) return 0;
  } else {
    t->response.body.append(chunk);
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->keep_going() ? 0 : 1;
}

// Whether a transfer that failed this way failed for want of a descriptor:
// the client does not always say so, so a socket is tried at once.
bool descriptors_exhausted(CURLcode failure) {
  if (failure != CURLE_COULDNT_CONNECT && failure != CURLE_COULDNT_RESOLVE_HOST &&
      failure != CURLE_COULDNT_RESOLVE_PROXY && failure != CURLE_OUT_OF_MEMORY && failure != CURLE_FAILED_INIT)
    return false;
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

// Runs one transfer to its end in `multi`, asking on_drained after each pass.
CURLcode run_transfer(CURLM* multi, CURL* curl, const HttpRequest& request) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (request.on_drained && !request.on_drained()) {
      if (!done || result == CURLE_OK) result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

std::string HttpResponse::status_error() const {
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

namespace {

// A header name: one or more token characters.
bool is_header_token(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && kMarks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_header_token(name)) return fail("invalid header name `" + name + "`");
    if (!is_valid_header_value(value)) return fail("invalid value for header `" + name + "`");
  }
  // libcurl is loaded by the first request: that can meet a descriptor shortage too.
  if (int failed = load_curl_library(); failed != 0) {
    if (failed == EMFILE || failed == ENFILE) return fail(std::string(kDescriptorShortageText));
    return fail("failed to initialise the HTTP client");
  }
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("failed to initialise the HTTP client");
  Transfer t{&request, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A fresh handle per request: no option of an earlier request carries over.
  if (request.reuse_connection && request.resolve.empty()) {
    if (CURLSH* share = connection_share()) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.keep_going) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.max_redirects > 0) curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  if (!request.protocols.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  }
  if (request.low_speed_bytes > 0 && request.low_speed_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
  }
  if (request.connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (request.total_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  if (request.no_proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  curl_slist* resolve = nullptr;
  for (const auto& entry : request.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "HEAD") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
  }

  CURLcode rc = CURLE_OK;
  bool out_of_descriptors = false;
  static thread_local ThreadLoop thread_loop;
  CURLM* kept = request.reuse_connection && request.resolve.empty() ? thread_loop.take() : nullptr;
  if (kept) {
    // Names are resolved afresh for each request, as with a loop of its own.
    curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    rc = run_transfer(kept, curl, request);
    thread_loop.give_back();
  } else if (CURLM* own = curl_multi_init()) {
    rc = run_transfer(own, curl, request);
    curl_multi_cleanup(own);
  } else {
    rc = CURLE_OUT_OF_MEMORY;
    out_of_descriptors = errno == EMFILE || errno == ENFILE;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long os_error = 0;
  if (rc != CURLE_OK && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK)
    out_of_descriptors = out_of_descriptors || os_error == EMFILE || os_error == ENFILE;
  if (rc != CURLE_OK && !out_of_descriptors) out_of_descriptors = descriptors_exhausted(rc);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (out_of_descriptors) return fail(std::string(kDescriptorShortageText));
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace support
