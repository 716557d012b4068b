// libcurl, loaded at its first use rather than with the program: curl and
// the libraries it needs are a fifth of the dynamic loader's work at start,
// and nothing before the first page needs them. These are the curl calls the
// program makes; each goes to the library's own function once it is loaded,
// and fails with curl's own failure value while it cannot be.
#include "support/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex load_mutex;
std::atomic<void*> library{nullptr};
thread_local int load_error = 0;

void* curl_library() {
  if (void* loaded = library.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(load_mutex);
  if (void* loaded = library.load(std::memory_order_acquire)) return loaded;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    // The loader keeps no errno: whether a descriptor was left tells a
    // shortage (tried again at the next call) from a missing library.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    load_error = probe < 0 ? errno : ELIBACC;
    if (probe >= 0) ::close(probe);
    std::fprintf(stderr, "[support] cannot load libcurl: %s\n", why ? why : "unknown error");
    return nullptr;
  }
  library.store(handle, std::memory_order_release);
  return handle;
}

void* resolve(void* handle, const char* name) {
  void* found = ::dlsym(handle, name);
  if (!found) {
    std::fprintf(stderr, "fatal: libcurl lacks %s\n", name);
    std::fflush(stderr);
    std::abort();
  }
  return found;
}

// `real` is the library's function; while the library cannot be loaded the
// call returns `failed` with errno saying why.
#define TAVO_CURL_FN(name, failed)                                                  \
  static std::atomic<decltype(&(name))> resolved{nullptr};                          \
  auto real = resolved.load(std::memory_order_acquire);                             \
  if (!real) {                                                                      \
    void* handle = curl_library();                                                  \
    if (!handle) {                                                                  \
      errno = load_error;                                                           \
      return failed;                                                                \
    }                                                                               \
    real = reinterpret_cast<decltype(&(name))>(resolve(handle, #name));             \
    resolved.store(real, std::memory_order_release);                                \
  }

}  // namespace

namespace support {

int load_curl_library() { return curl_library() ? 0 : load_error; }

}  // namespace support

// The names are in parentheses: curl's headers may define them as macros.
extern "C" {

CURLcode(curl_global_init)(long flags) {
  TAVO_CURL_FN(curl_global_init, CURLE_FAILED_INIT);
  return real(flags);
}

CURL*(curl_easy_init)(void) {
  TAVO_CURL_FN(curl_easy_init, nullptr);
  return real();
}

void(curl_easy_cleanup)(CURL* curl) {
  TAVO_CURL_FN(curl_easy_cleanup, (void)0);
  real(curl);
}

CURLcode(curl_easy_perform)(CURL* curl) {
  TAVO_CURL_FN(curl_easy_perform, CURLE_FAILED_INIT);
  return real(curl);
}

// One value follows the option; its type is told by the option's range.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  TAVO_CURL_FN(curl_easy_setopt, CURLE_FAILED_INIT);
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every information is written through one pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  TAVO_CURL_FN(curl_easy_getinfo, CURLE_FAILED_INIT);
  va_list args;
  va_start(args, info);
  void* into = va_arg(args, void*);
  va_end(args);
  return real(curl, info, into);
}

const char*(curl_easy_strerror)(CURLcode code) {
  TAVO_CURL_FN(curl_easy_strerror, "libcurl could not be loaded");
  return real(code);
}

CURLSH*(curl_share_init)(void) {
  TAVO_CURL_FN(curl_share_init, nullptr);
  return real();
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  TAVO_CURL_FN(curl_share_setopt, CURLSHE_NOT_BUILT_IN);
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = real(share, option, va_arg(args, int));
  else
    rc = real(share, option, va_arg(args, void*));
  va_end(args);
  return rc;
}

CURLSHcode(curl_share_cleanup)(CURLSH* share) {
  TAVO_CURL_FN(curl_share_cleanup, CURLSHE_INVALID);
  return real(share);
}

CURLM*(curl_multi_init)(void) {
  TAVO_CURL_FN(curl_multi_init, nullptr);
  return real();
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* curl) {
  TAVO_CURL_FN(curl_multi_add_handle, CURLM_BAD_HANDLE);
  return real(multi, curl);
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* curl) {
  TAVO_CURL_FN(curl_multi_remove_handle, CURLM_BAD_HANDLE);
  return real(multi, curl);
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  TAVO_CURL_FN(curl_multi_perform, CURLM_BAD_HANDLE);
  return real(multi, running);
}

CURLMcode(curl_multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                           int* ret) {
  TAVO_CURL_FN(curl_multi_poll, CURLM_BAD_HANDLE);
  return real(multi, extra, extra_count, timeout_ms, ret);
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  TAVO_CURL_FN(curl_multi_info_read, nullptr);
  return real(multi, left);
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  TAVO_CURL_FN(curl_multi_cleanup, CURLM_BAD_HANDLE);
  return real(multi);
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* text) {
  TAVO_CURL_FN(curl_slist_append, nullptr);
  return real(list, text);
}

void(curl_slist_free_all)(struct curl_slist* list) {
  TAVO_CURL_FN(curl_slist_free_all, (void)0);
  real(list);
}

void(curl_free)(void* p) {
  TAVO_CURL_FN(curl_free, (void)0);
  real(p);
}

CURLU*(curl_url)(void) {
  TAVO_CURL_FN(curl_url, nullptr);
  return real();
}

void(curl_url_cleanup)(CURLU* url) {
  TAVO_CURL_FN(curl_url_cleanup, (void)0);
  real(url);
}

CURLUcode(curl_url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  TAVO_CURL_FN(curl_url_set, CURLUE_OUT_OF_MEMORY);
  return real(url, part, content, flags);
}

CURLUcode(curl_url_get)(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  TAVO_CURL_FN(curl_url_get, CURLUE_OUT_OF_MEMORY);
  return real(url, part, content, flags);
}

const char*(curl_url_strerror)(CURLUcode code) {
  TAVO_CURL_FN(curl_url_strerror, "libcurl could not be loaded");
  return real(code);
}

}  // extern "C"
