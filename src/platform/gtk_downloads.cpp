// Downloads. Only the harness page's own are saved, in the user's download
// folder under a name that is not taken yet; any other is cancelled before
// anything is written. WebKit's own choice of file would replace (or, when it
// may not, delete) a file of the user's of the suggested name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/api/download_name.h"
#include "platform/api/page_rules.h"
#include "platform/gtk_app.h"
#include "support/result.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// The file this download was given; removed if the download fails.
constexpr char kReservedKey[] = "tavo-reserved-file";
constexpr int kMaxNumberedNames = 1000;

// The user's download folder, never the home folder itself: without one of
// its own, "Downloads" in the home folder.
fs::path download_folder() {
  fs::path home = g_get_home_dir();
  const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::error_code ec;
  if (named && *named && !fs::equivalent(named, home, ec) && fs::path(named) != home) return named;
  return home / "Downloads";
}

// Creates an empty file of a name not taken yet, without following a link:
// the download then fills it in place of nothing of the user's.
std::optional<fs::path> reserve_file(const fs::path& folder, const std::string& name) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    fs::path path = folder / numbered_file_name(name, n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto reserved = reserve_file(download_folder(), download_file_name(suggested ? suggested : ""));
  const int error = errno;
  gchar* uri = reserved ? g_filename_to_uri(reserved->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    if (reserved) ::unlink(reserved->c_str());
    std::fprintf(stderr, "[platform] no file for a download: %s\n",
                 reserved ? "its name is not a file name" : support::os_error_text(error).c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), kReservedKey, g_strdup(reserved->c_str()), g_free);
  // The file is ours, made empty a moment ago: the download replaces it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// A failed or cancelled download leaves nothing behind.
void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kReservedKey));
  if (reserved) ::unlink(reserved);
}

// The addresses the window's top page has: the one it committed, the one its
// script moved it to since (history.pushState), and the one shown now.
std::vector<std::string> top_page_addresses(GtkApp* app, WebKitWebView* view) {
  std::vector<std::string> addresses;
  if (!view) return addresses;
  if (AppWindow* w = app->window_of_content(webkit_web_view_get_user_content_manager(view)))
    addresses.push_back(w->shown_url);
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  if (const char* uri = current ? webkit_back_forward_list_item_get_uri(current) : nullptr) addresses.emplace_back(uri);
  if (const char* uri = webkit_web_view_get_uri(view)) addresses.emplace_back(uri);
  return addresses;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer app_ptr) {
  auto* app = static_cast<GtkApp*>(app_ptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const auto& framer = app->context().framer_origin;
  auto pages = top_page_addresses(app, webkit_download_get_web_view(download));
  if (!uri || !download_allowed(uri, request_header(request, "Referer"), framer ? framer() : std::nullopt, pages)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace

void connect_downloads(WebKitWebContext* context, GtkApp* app) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), app);
}

}  // namespace platform
