/*
 * Starts the app's background work once the application exists: states first, then deferred
 * chores, loopback servers and signal watching, and the harness last. Every outside effect goes
 * through a StartupDeps bundle of functions. default_startup_deps wires in the real ones, and the
 * two-argument setup_application can run with any other bundle. Each server gets a loopback
 * listener, a random path under its port and a detached thread, and a failure at any step writes
 * one error line and leaves only that service down. Deferred chores are spawned through
 * after_first_page, so their threads start only after the first page has loaded.
 */
#include "shell/setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "account/account_state.h"
#include "account/stored_session.h"
#include "account/token_refresh.h"
#include "app_updates/installer.h"
#include "gateway_bridge/bridge_server.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_status.h"
#include "gateway_media/media_poller.h"
#include "gateway_media/media_state.h"
#include "gateway_media/task_store.h"
#include "knowledge/app_store.h"
#include "knowledge/store_sweep.h"
#include "knowledge_bridge/knowledge_server.h"
#include "mcp_config/mcp_commands.h"
#include "vyra_bridge/vyra_relay.h"
#include "shell/menu.h"
#include "shell/shutdown.h"
#include "skill_config/skill_staging.h"
#include "telemetry/telemetry.h"
#include "support/console.h"
#include "support/curl_library.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/random.h"
#include "support/result.h"
#include "support/threads.h"
#include "zel_server/control.h"
#include "zel_server/state.h"

namespace shell {
namespace {

// A bound loopback socket and the port it is bound to. Whoever serves the socket next takes the
// fd.
struct Listener {
  int fd;
  uint16_t port;
};

// Opens one loopback listener. On failure writes "<line>: <reason>" and
// yields none; the endpoint then stays down for this run.
std::optional<Listener> open_listener(const StartupDeps& deps, std::string_view bind_reason,
                                      std::string_view port_reason, std::string_view unavailable_line) {
  auto fd = deps.bind_listener();
  if (!fd) {
    // The reasons are format strings with one {} slot, so they are formatted at run time. The OS
    // error text fills the reason, and the reason then fills the unavailable line.
    std::string reason = fmt::format(fmt::runtime(bind_reason), support::os_error_text(fd.error()));
    deps.error_line(fmt::format(fmt::runtime(unavailable_line), reason));
    return std::nullopt;
  }
  auto port = deps.listener_port(*fd);
  if (!port) {
    ::close(*fd);
    std::string reason = fmt::format(fmt::runtime(port_reason), support::os_error_text(port.error()));
    deps.error_line(fmt::format(fmt::runtime(unavailable_line), reason));
    return std::nullopt;
  }
  return Listener{*fd, *port};
}

// Describes one of our own endpoints as a streamable-http MCP server, with its tool call timeout
// in milliseconds.
mcp_config::McpServerInput local_endpoint_input(std::string name, std::string url, uint64_t timeout_ms) {
  mcp_config::McpServerInput input;
  input.serverName = std::move(name);
  input.transport = "streamable-http";
  input.url = std::move(url);
  input.toolCallTimeoutMs = timeout_ms;
  return input;
}

// One of the two local MCP endpoints: listener, thread, then the record.
void start_mcp_endpoint(platform::App& app, const StartupDeps& deps, std::string_view bind_reason,
                        std::string_view port_reason, std::string_view unavailable_line,
                        const std::string& thread_name,
                        const std::function<void(platform::App&, int, std::string)>& serve,
                        const char* server_name, uint64_t timeout_ms, std::string_view record_failed_line) {
  auto listener = open_listener(deps, bind_reason, port_reason, unavailable_line);
  if (!listener) return;
  std::string path = fmt::format("/mcp/{}", support::uuid_v4_hex());
  std::string url = fmt::format("http://127.0.0.1:{}{}", listener->port, path);
  int fd = listener->fd;
  // The thread keeps a raw pointer to the app, so the app must outlive the thread.
  platform::App* handle = &app;
  // Unserved, it is not recorded for the harness either.
  if (!deps.spawn_thread(thread_name, [handle, fd, path, serve] { serve(*handle, fd, path); })) {
    ::close(fd);
    return;
  }
  // The endpoint is recorded only after its thread is running. A failed record writes one line,
  // and the thread keeps serving.
  auto recorded = mcp_config::ensure_mcp_server(app, local_endpoint_input(server_name, url, timeout_ms));
  if (!recorded) deps.error_line(fmt::format(fmt::runtime(record_failed_line), recorded.error()));
}

}  // namespace

StartupDeps default_startup_deps() {
  StartupDeps d;
  d.bind_listener = support::bind_loopback_listener;
  d.listener_port = support::local_port;
  d.spawn_thread = [](std::string name, std::function<void()> body) {
    auto failed = [name](const std::exception_ptr& error) {
      support::write_stderr_line(fmt::format("[startup] {} ended: {}", name, support::failure_text(error)));
    };
    if (support::try_start_detached(std::move(body), failed)) return true;
    // That service is missing; the app goes on without it.
    support::write_stderr_line(fmt::format("[startup] no thread for {}: {}", name, support::os_error_text(EAGAIN)));
    return false;
  };
  // The gateway session state must exist before setup sets the bridge base on it further below.
  d.register_states = [](platform::App& app) {
    app.states().manage(std::make_shared<zel_server::ZelServerState>());
    app.states().manage(std::make_shared<account::AccountState>());
    gateway_bridge::register_gateway_session_state(app);
    app.states().manage(std::make_shared<gateway_media::MediaState>());
  };
  d.run_media_task_poller = [](platform::App& app) { gateway_media::run_media_task_poller(app); };
  d.send_startup_report = telemetry::send_startup_report;
  d.remove_gateway_patch = [](platform::App& app) { (void)gateway_bridge::remove_gateway_patch(app); };
  d.has_stored_session = account::has_stored_session;
  d.refresh_session_at_startup = account::refresh_session_at_startup;
  d.run_gateway_listener = [](platform::App& app, int fd, std::string path) {
    gateway_bridge::run_gateway_listener(app, fd, std::move(path));
  };
  d.run_knowledge_listener = [](platform::App& app, int fd, std::string path) {
    knowledge_bridge::run_knowledge_listener(app, fd, std::move(path));
  };
  d.run_vyra_listener = [](platform::App& app, int fd, std::string path) {
    vyra_bridge::run_vyra_listener(app, fd, std::move(path));
  };
  d.install_signal_handlers = install_shutdown_signal_handlers;
  d.watch_shutdown_signal = [] { watch_shutdown_signal(); };
  d.request_harness_start = zel_server::request_harness_start;
  d.error_line = [](const std::string& line) { support::write_stderr_line(line); };
  d.remove_update_leftovers = app_updates::remove_update_leftovers_at_start;
  d.remove_skill_leftovers = skill_config::remove_staging_leftovers_at_start;
  // Narrows the media folder to owner-only mode 0700, then tidies the knowledge store and loads
  // its search index. A failed narrowing is only logged, and the rest still runs.
  d.tidy_private_folders = [](platform::App& app) {
    if (auto data = app.app_data_dir()) {
      auto media = *data / gateway_media::kMediaFolder;
      if (auto narrowed = support::narrow_folder_mode(media, 0700); !narrowed)
        support::write_stderr_line(fmt::format("[media] cannot narrow {}: {}", media.string(), narrowed.error()));
    }
    knowledge::tidy_knowledge_store_at_start(app);
    knowledge::load_search_index_at_start(app);
  };
  return d;
}

// The one-argument form runs setup with the real dependencies.
void setup_application(platform::App& app) { setup_application(app, default_startup_deps()); }

void setup_application(platform::App& app, const StartupDeps& deps) {
  platform::App* handle = &app;

  // States come first, because the gateway bridge below looks up its session state.
  deps.register_states(app);
  // What can wait starts once the first page has loaded: on a machine of few
  // cores it would slow that page. The servers and the harness start now.
  auto later = [&app, spawn = deps.spawn_thread](std::string name, std::function<void()> body) {
    // The name and body move into the after-first-page callback, which spawns the thread only when
    // that callback runs.
    app.after_first_page([spawn, name = std::move(name), body = std::move(body)] { spawn(name, body); });
  };
  later("media-poller", [handle, poll = deps.run_media_task_poller] { poll(*handle); });

  // The menu builder creates the check item set; clear it when statistics are off.
  sync_telemetry_menu_item(app, telemetry::is_telemetry_enabled(app));
  // The startup report also waits for the first page, but it runs inside the after-first-page
  // callback with no thread of its own.
  app.after_first_page([handle, send = deps.send_startup_report] { send(*handle); });

  // The gateway patch is removed right away, on this thread, and its result is ignored.
  deps.remove_gateway_patch(app);
  // What an update cut short left beside the install tree.
  later("update-leftovers", deps.remove_update_leftovers);
  // What a skill import or removal cut short left beside the skills.
  later("skill-leftovers", [handle, sweep = deps.remove_skill_leftovers] { sweep(*handle); });
  later("private-folders", [handle, tidy = deps.tidy_private_folders] { tidy(*handle); });
  // Loaded ahead of the first outbound call, which would otherwise wait for it.
  later("curl-library", [] { (void)support::load_curl_library(); });

  // The gateway bridge does not go through start_mcp_endpoint. Its URL goes into the session state
  // rather than into an MCP record.
  if (auto bridge = open_listener(deps, "无法启动 Tavo Gateway 本机桥接: {}", "无法读取 Tavo Gateway 桥接地址: {}",
                                  "[gateway] loopback bridge unavailable: {}")) {
    std::string path = fmt::format("/gateway/{}/v1", support::uuid_v4_hex());
    // Set before the listener starts, so every request finds it.
    gateway_bridge::gateway_session_state(app).set_bridge_base(fmt::format("http://127.0.0.1:{}{}", bridge->port, path));
    int fd = bridge->fd;
    // If no thread serves the socket, the socket is closed here.
    if (!deps.spawn_thread("gateway-listener",
                           [handle, fd, path, serve = deps.run_gateway_listener] { serve(*handle, fd, path); }))
      ::close(fd);
  }

  // Session refresh starts now rather than after the first page, and only when a session is
  // stored.
  if (deps.has_stored_session(app))
    deps.spawn_thread("session-refresh", [handle, refresh = deps.refresh_session_at_startup] { refresh(*handle); });

  // Knowledge tool calls get a 30000 ms timeout, and the Vyra endpoint below gets 45000 ms. Each
  // endpoint fails on its own without stopping the other.
  start_mcp_endpoint(app, deps, "无法启动本地知识库桥接: {}", "无法读取知识库桥接端口: {}",
                     "[knowledge] loopback MCP unavailable: {}", "knowledge-listener", deps.run_knowledge_listener,
                     "tavo-local-knowledge", 30000, "[knowledge] MCP profile setup failed: {}");
  start_mcp_endpoint(app, deps, "无法启动 Vyra 本机桥接：{}", "无法读取 Vyra 本机桥接端口：{}",
                     "[vyra] loopback bridge unavailable: {}", "vyra-listener", deps.run_vyra_listener,
                     "kestrum-vyra", 45000, "[vyra] MCP profile setup failed: {}");

  (void)set_signal_app_handle(handle);
  // The app handle is set before the handlers and the watcher start, so a kept shutdown signal can
  // reach the app.
  deps.install_signal_handlers();
  // When no watcher thread can start, the signal code is told that nothing is watching.
  if (!deps.spawn_thread("signal-watcher", [watch = deps.watch_shutdown_signal] { watch(); }))
    end_shutdown_signals_unwatched();

  // The harness is asked to start last, after the local endpoints have been recorded for it.
  deps.request_harness_start(app);
}

}  // namespace shell
