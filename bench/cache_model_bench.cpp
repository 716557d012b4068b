// What keeping no network cache costs a page of a few megabytes of scripts
// served from loopback: the same bare WebKit view under the web browser cache
// model (WebKit's default) and under the document viewer model (the app's
// windows), each started twice on its own data folders (the first start on
// empty folders, the second on what the first left), timed from the request
// to the page's load event, and then on a reload. The two models run in
// turn, a fresh process for every start.
// Usage (needs a display; headless: xvfb-run -a):
//   bench_cache_model [rounds] [max-age]
// max-age is what the server's Cache-Control gives every script: 0 (the
// default; a development server's, revalidated on every use) or, say,
// 31536000 (a built page's hashed files).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "percentile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kScripts = 8;
constexpr size_t kScriptBytes = 512 * 1024;  // 4 MiB of scripts in all

std::string script_body(int index) {
  // Real code to parse, not one long string: functions that add numbers.
  std::string body = "window.loadedScripts = (window.loadedScripts || 0) + 1;\n";
  for (int n = 0; body.size() < kScriptBytes; ++n)
    body += "function f" + std::to_string(index) + "_" + std::to_string(n) + "(a, b) { return a * " +
            std::to_string(n) + " + b - " + std::to_string(index) + "; }\n";
  return body;
}

std::string page_body() {
  std::string page = "<!doctype html><html><head><title>loading</title>";
  for (int i = 0; i < kScripts; ++i) page += "<script src=\"/s" + std::to_string(i) + ".js\"></script>";
  page += "</head><body><script>window.addEventListener('load', function () {"
          "document.title = 'loaded ' + window.loadedScripts; });</script></body></html>";
  return page;
}

void send_all(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One keep-alive connection: GET / and /s<i>.js, 304 for a matching ETag.
void serve_connection(int fd, std::string max_age) {
  static const std::string page = page_body();
  static const std::vector<std::string> scripts = [] {
    std::vector<std::string> all;
    for (int i = 0; i < kScripts; ++i) all.push_back(script_body(i));
    return all;
  }();
  std::string buffer;
  char chunk[8192];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    const std::string validators = "ETag: \"v1\"\r\nLast-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\n";
    if (target == "/") {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\n\r\n" + page);
      continue;
    }
    int index = -1;
    if (std::sscanf(target.c_str(), "/s%d.js", &index) != 1 || index < 0 || index >= kScripts) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string cache = "Cache-Control: max-age=" + max_age + "\r\n";
    if (lower.find("\r\nif-none-match: \"v1\"") != std::string::npos) {
      send_all(fd, "HTTP/1.1 304 Not Modified\r\n" + validators + cache + "\r\n");
      continue;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n" + validators + cache +
                     "Content-Length: " + std::to_string(scripts[static_cast<size_t>(index)].size()) + "\r\n\r\n" +
                     scripts[static_cast<size_t>(index)]);
  }
}

int start_server(const std::string& max_age) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::thread([listener, max_age] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve_connection, fd, max_age).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// The child: one start on `dir` under `model`; prints "<first load ms> <reload ms>".
struct Child {
  WebKitWebView* view = nullptr;
  Clock::time_point asked;
  std::vector<double> times;
  bool reloaded = false;
};

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& child = *static_cast<Child*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (!title || std::strncmp(title, "loaded", 6) != 0) return;
  child.times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - child.asked).count());
  if (!child.reloaded) {
    child.reloaded = true;
    // The title must change again for the reload to count.
    webkit_web_view_evaluate_javascript(view, "document.title = 'again'", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    g_timeout_add(200, [](gpointer data) -> gboolean {
      auto& child = *static_cast<Child*>(data);
      child.asked = Clock::now();
      webkit_web_view_reload(child.view);
      return G_SOURCE_REMOVE;
    }, &child);
    return;
  }
  std::printf("%.1f %.1f\n", child.times[0], child.times[1]);
  std::fflush(stdout);
  // Time for the cache to write what it keeps of the page.
  g_timeout_add(3000, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

int run_child(const std::string& model, const std::string& dir, const std::string& url) {
  gtk_init(nullptr, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (dir + "/data").c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, model == "viewer" ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                                : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  Child child;
  child.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(child.view));
  gtk_widget_show_all(window);
  g_signal_connect(child.view, "notify::title", G_CALLBACK(on_title), &child);
  child.asked = Clock::now();
  webkit_web_view_load_uri(child.view, url.c_str());
  gtk_main();
  return 0;
}

// One start of a child: its two times, or none when it failed.
std::vector<double> one_start(const char* self, const std::string& model, const fs::path& dir,
                              const std::string& url) {
  std::string command = std::string("'") + self + "' --child " + model + " '" + dir.string() + "' " + url;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {};
  double first = 0, reload = 0;
  const bool read = std::fscanf(out, "%lf %lf", &first, &reload) == 2;
  ::pclose(out);
  if (!read) return {};
  return {first, reload};
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("  %-28s median %7.1f ms  range %7.1f - %7.1f ms\n", what, percentile(ms, 0.5), percentile(ms, 0),
              percentile(ms, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string max_age = argc > 2 ? argv[2] : "0";
  const int port = start_server(max_age);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const fs::path root = fs::temp_directory_path() / ("bench-cache-model-" + std::to_string(::getpid()));
  struct Side {
    const char* model;
    std::vector<double> empty_start, empty_reload, second_start, second_reload;
  } sides[] = {{"browser", {}, {}, {}, {}}, {"viewer", {}, {}, {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (auto& side : sides) {
      const fs::path dir = root / (std::string(side.model) + std::to_string(round));
      fs::create_directories(dir);
      auto first = one_start(argv[0], side.model, dir, url);
      auto second = one_start(argv[0], side.model, dir, url);
      if (first.size() != 2 || second.size() != 2) {
        std::fprintf(stderr, "a start failed (a display is needed)\n");
        return 1;
      }
      side.empty_start.push_back(first[0]);
      side.empty_reload.push_back(first[1]);
      side.second_start.push_back(second[0]);
      side.second_reload.push_back(second[1]);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%d scripts of %zu KiB from loopback, Cache-Control max-age=%s, %d rounds\n", kScripts,
              kScriptBytes / 1024, max_age.c_str(), rounds);
  for (const auto& side : sides) {
    std::printf("%s cache model:\n", side.model);
    report("start on empty folders", side.empty_start);
    report("its reload", side.empty_reload);
    report("second start", side.second_start);
    report("its reload", side.second_reload);
  }
  return 0;
}
