/*
 * Runs the end-to-end harness: it finds the needed tools, starts a private Xvfb, a WebKitWebDriver
 * on a free loopback port and a WebDriver session whose browser is the app, then sends W3C
 * commands over HTTP with libcurl. Session::start_once builds these pieces in order: display,
 * port, driver, readiness poll, session. Any early return destroys the half-built Session, whose
 * destructor ends the WebDriver session and then stops the driver group and the display. Every
 * command goes through command(), which needs a live session id, and then through http(), which
 * opens a fresh curl handle for each request and unwraps the answer's "value" member.
 */
#include "e2e_support.h"

#include "support/files.h"
#include "support/loopback.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using support::Json;

namespace {

// Tries each PATH directory in order and returns the first entry this process may execute. With
// PATH unset it searches /usr/bin, then /bin. An empty segment yields just the bare name, which
// access() checks relative to the working directory.
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // npos marks the last segment; without this break, remove_prefix(npos + 1) would remove
    // nothing and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Gets a port from the system by binding a loopback listener, reads its number and closes it.
// Returns -1 if either step fails. The port is known to be free only at that moment, which is why
// Session::start allows one retry.
int free_port() {
  auto fd = support::bind_loopback_listener();
  if (!fd) return -1;
  auto port = support::local_port(*fd);
  ::close(*fd);
  return port ? *port : -1;
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports all
// size*n bytes as taken, since any other count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Waits up to `ms` for the child to end, then kills it.
void stop_child(support::Child& child, bool group, int ms = 3000) {
  // Does nothing for a child never started or already reaped. With group set, the negative pid
  // sends each signal to the whole process group.
  if (child.pid <= 0 || child.wait_status) return;
  ::kill(group ? -child.pid : child.pid, SIGTERM);
  // Polls every 50 ms, so the default 3000 ms gives 60 reap attempts before SIGKILL.
  for (int waited = 0; waited < ms; waited += 50) {
    if (support::try_reap(child)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still running after the grace period: kill it outright and wait for it, so it is reaped before
  // returning.
  if (!child.wait_status) {
    ::kill(group ? -child.pid : child.pid, SIGKILL);
    support::wait_child(child);
  } else if (group) {
    ::kill(-child.pid, SIGKILL);  // stragglers of the group (web processes)
  }
}

// Decodes base64 by packing each alphabet character's 6 bits into acc and emitting the top byte
// whenever 8 or more bits are held. Padding, whitespace and any other character are skipped, and
// leftover bits under 8 are dropped. For "TWE=": T(19) and W(22) give 12 bits and emit 1238>>4 =
// 77 'M'; E(4) brings the count to 10 bits and emits 97 'a'; '=' is ignored, so the result is
// "Ma".
std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Follows JavaScript truthiness for the scalar JSON types: null, false, 0 and "" are false. Arrays
// and objects are true even when empty, as in JavaScript.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

// Reports each tool missing from PATH, joined with "; ". It checks the app binary only when both
// tools were found. An empty result means the tests can run.
std::string missing_tools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "WebKitWebDriver"})
    if (!find_on_path(tool)) missing += fmt::format("{}{} not found on PATH", missing.empty() ? "" : "; ", tool);
  if (missing.empty() && !fs::exists(app_binary()))
    missing = fmt::format("{} has not been built", app_binary().string());
  return missing;
}

// Built from the TAVO_E2E_BINARY_DIR macro, which is fixed at compile time.
fs::path app_binary() { return fs::path(TAVO_E2E_BINARY_DIR) / "bin" / "tavo-rizo"; }

support::Result<std::unique_ptr<Session>> Session::start(SessionOptions options) {
  // The driver hands the app an inspector port it found free a moment before;
  // when a parallel test's listener takes it first, the app cannot be reached
  // and the session times out. Such a start is made again once, in a new
  // display with a new driver; an app that never starts fails both.
  auto started = start_once(options);
  // Matches curl's timeout message text. Success and every other error return at once, and the
  // second attempt's result is final.
  if (started || started.error().find("Timeout was reached") == std::string::npos) return started;
  fmt::print(stderr, "e2e: starting again after {}\n", started.error());
  return start_once(options);
}

support::Result<std::unique_ptr<Session>> Session::start_once(const SessionOptions& options) {
  // A function-local static runs curl_global_init once per process, on the first session, and
  // remembers the outcome for every later call.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return support::fail("curl_global_init failed");
  // Created before any resource, so each early return below destroys it, and its destructor stops
  // whatever has been started so far.
  std::unique_ptr<Session> s(new Session());

  auto display = VirtualDisplay::start();
  if (!display) return support::fail(display.error());
  s->display_ = std::move(*display);

  s->port_ = free_port();
  if (s->port_ < 0) return support::fail("no free port for WebKitWebDriver");
  support::ProcessSpec driver;
  driver.program = "WebKitWebDriver";
  driver.args = {fmt::format("--port={}", s->port_)};
  // The driver gets the private display, forced onto X11 with the Wayland variable emptied. The
  // entries from options.env are appended after these.
  driver.env_set = {{"DISPLAY", s->display_->name()}, {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", ""}};
  // The app and its web processes join this group, so one kill ends them all.
  driver.new_process_group = true;
  driver.stdin_null = true;
  for (auto& kv : options.env) driver.env_set.push_back(kv);
  auto child = support::spawn_process(driver);
  if (!child) return support::fail("cannot start WebKitWebDriver: " + support::os_error_text(child.error()));
  s->driver_ = *child;

  std::string base = fmt::format("http://127.0.0.1:{}", s->port_);
  bool ready = false;
  // Polls /status every 100 ms for up to 10 s, each probe with a 1 s timeout. A driver that has
  // already exited ends the wait at once instead of running out the clock.
  for (int waited = 0; waited < 10000 && !ready; waited += 100) {
    if (support::try_reap(s->driver_)) return support::fail("WebKitWebDriver exited at start");
    auto status = s->http("GET", base + "/status", nullptr, 1000);
    // Counts as ready only when the JSON has "ready" equal to true; a failed request or a false
    // value keeps polling.
    ready = status && status->contains("ready") && (*status)["ready"] == true;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) return support::fail("WebKitWebDriver did not become ready");

  // The app path and its arguments go in as WebKitGTK browser options, so creating the session
  // launches the app.
  Json browser = {{"binary", options.binary.string()}, {"args", options.args}};
  Json caps = Json::object();
  caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = browser;
  // A wall-clock stamp for comparing with times the app records. The steady clock below measures
  // the duration regardless of system clock changes.
  s->session_requested_at_ = std::chrono::system_clock::now();
  auto t0 = std::chrono::steady_clock::now();
  // Uses options.start_timeout because this request lasts until the app has started.
  auto created = s->http("POST", base + "/session", &caps, options.start_timeout.count());
  if (!created) return support::fail("cannot create the WebDriver session: " + created.error());
  s->session_create_ms_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!created->contains("sessionId")) return support::fail("no session id in " + support::dump_json(*created));
  s->session_id_ = (*created)["sessionId"].get<std::string>();
  return s;
}

// Ends the WebDriver session first, while the driver can still close the app, and only then kills
// processes. The end() error is discarded because a destructor cannot report it.
Session::~Session() {
  (void)end();
  kill_all();
}

// Stops the driver's process group (driver, app and web processes) before the display they draw
// on; display_.reset() runs VirtualDisplay's destructor.
void Session::kill_all() {
  stop_child(driver_, true);
  display_.reset();
}

// Tries display numbers 90 through 399, skipping any whose lock file or socket already exists. A
// candidate is dropped when its server exits or is not confirmed within 5 s; that child is stopped
// and the next number tried. A spawn failure ends the whole search.
support::Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start() {
  std::unique_ptr<VirtualDisplay> d(new VirtualDisplay());
  for (int n = 90; n < 400; ++n) {
    const auto lock = fmt::format("/tmp/.X{}-lock", n);
    if (fs::exists(lock) || fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) continue;
    support::ProcessSpec spec;
    spec.program = "Xvfb";
    spec.args = {fmt::format(":{}", n), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"};
    spec.stdin_null = true;
    auto child = support::spawn_process(spec);
    if (!child) return support::fail("cannot start Xvfb: " + support::os_error_text(child.error()));
    d->xvfb_ = *child;
    for (int waited = 0; waited < 5000; waited += 50) {
      // An Xvfb that has exited gives up this number at once; stop_child below then has nothing to
      // do.
      if (support::try_reap(d->xvfb_)) break;
      // The number is ours once our server holds its lock: another test
      // starting at the same moment may have made the socket.
      if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) &&
          std::atoi(support::read_file(lock).value_or("").c_str()) == d->xvfb_.pid) {
        d->number_ = n;
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_child(d->xvfb_, false);  // another server took the number first
    // Clears the reaped child so that neither the next attempt nor the destructor sees a process.
    d->xvfb_ = {};
  }
  return support::fail("no free X display for Xvfb");
}

// stop_child returns at once when no server is held, as after a failed start.
VirtualDisplay::~VirtualDisplay() { stop_child(xvfb_, false); }

// Each request uses its own easy handle, freed before returning, so calls share no curl state. A
// transport error names the method and URL. A reply that is not a JSON object with "value" becomes
// an error carrying the raw text. Otherwise "value" is returned.
support::Result<Json> Session::http(const std::string& method, const std::string& url, const Json* body,
                                    long timeout_ms) {
  CURL* curl = curl_easy_init();
  if (!curl) return support::fail("curl_easy_init failed");
  std::string response, payload = body ? support::dump_json(*body) : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Bypasses any proxy settings in the environment so loopback requests go straight to the driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, as needed when several threads may use curl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Only POST carries a body; GET and DELETE go out with the method name alone.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status stays 0 when perform failed; it only matters after a successful transfer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return support::fail(fmt::format("{} {}: {}", method, url, curl_easy_strerror(rc)));
  // A non-throwing parse: malformed text gives a discarded value, which fails the object test
  // below.
  Json parsed = Json::parse(response, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("value")) return support::fail("unexpected answer: " + response);
  Json value = parsed["value"];
  // A W3C error comes with an error status; a script's own result may hold "error" too.
  if (status >= 400 && value.is_object() && value.contains("error"))
    return support::fail(fmt::format("{}: {}", value["error"].get<std::string>(),
                                     value.value("message", std::string())));
  return value;
}

// Requires a live session: end() clears the id, so any later command fails here without contacting
// the driver. An empty path targets /session/{id} itself, which end() uses for DELETE. Each
// command has a 30 s timeout, and only POST sends the body.
support::Result<Json> Session::command(const std::string& method, const std::string& path, const Json& body) {
  if (session_id_.empty()) return support::fail("the session has ended");
  std::string url = fmt::format("http://127.0.0.1:{}/session/{}{}{}", port_, session_id_, path.empty() ? "" : "/", path);
  return http(method, url, method == "POST" ? &body : nullptr, 30000);
}

support::Status Session::navigate(const std::string& url) {
  TRY(command("POST", "url", Json{{"url", url}}));
  return {};
}

support::Result<std::string> Session::current_url() {
  auto v = TRY(command("GET", "url"));
  // A non-string value becomes an empty string rather than an error.
  return v.is_string() ? v.get<std::string>() : std::string();
}

support::Result<std::string> Session::title() {
  auto v = TRY(command("GET", "title"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

support::Result<Json> Session::execute(const std::string& script, Json args) {
  return command("POST", "execute/sync", Json{{"script", script}, {"args", std::move(args)}});
}

support::Result<Json> Session::execute_async(const std::string& script, Json args) {
  return command("POST", "execute/async", Json{{"script", script}, {"args", std::move(args)}});
}

// Always runs the script at least once, even with a zero timeout. Script errors count as "not
// yet", and the last answer or error is kept for the timeout message.
support::Result<Json> Session::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no answer";
  for (;;) {
    auto v = execute(script);
    if (v && truthy(*v)) return v;
    last = v ? support::dump_json(*v) : v.error();
    if (std::chrono::steady_clock::now() >= deadline)
      return support::fail(fmt::format("timed out waiting for `{}` (last: {})", script, last));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The answer is an object keyed by the element reference identifier. The first string member is
// taken as the id, whatever its key.
support::Result<std::string> Session::find_element(const std::string& css) {
  auto v = TRY(command("POST", "element", Json{{"using", "css selector"}, {"value", css}}));
  for (auto& [k, id] : v.items())
    if (id.is_string()) return id.get<std::string>();
  return support::fail("no element id in " + support::dump_json(v));
}

support::Result<std::string> Session::element_text(const std::string& element_id) {
  auto v = TRY(command("GET", fmt::format("element/{}/text", element_id)));
  return v.is_string() ? v.get<std::string>() : std::string();
}

support::Result<std::vector<std::string>> Session::window_handles() {
  auto v = TRY(command("GET", "window/handles"));
  std::vector<std::string> out;
  // Non-string entries are dropped.
  for (auto& h : v)
    if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

support::Result<std::string> Session::window_handle() {
  auto v = TRY(command("GET", "window"));
  return v.is_string() ? v.get<std::string>() : std::string();
}

support::Status Session::switch_to_window(const std::string& handle) {
  TRY(command("POST", "window", Json{{"handle", handle}}));
  return {};
}

support::Status Session::switch_to_frame(const std::string& element_id) {
  // A null id selects the top-level browsing context; any other id is sent inside an element
  // reference object.
  Json id = element_id.empty() ? Json(nullptr) : Json{{"element-6066-11e4-a52e-4f735466cecf", element_id}};
  TRY(command("POST", "frame", Json{{"id", std::move(id)}}));
  return {};
}

support::Result<std::string> Session::screenshot_png() {
  auto v = TRY(command("GET", "screenshot"));
  if (!v.is_string()) return support::fail("no screenshot data");
  // The driver sends the PNG base64-encoded.
  return base64_decode(v.get<std::string>());
}

support::Status Session::end() {
  if (session_id_.empty()) return {};
  auto r = command("DELETE", "");
  // Cleared even if DELETE failed, so the destructor does not try again and later commands fail at
  // once.
  session_id_.clear();
  if (!r) return support::fail(r.error());
  return {};
}

}  // namespace e2e
