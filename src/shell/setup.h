#pragma once
// The setup hook: registers the managed states, starts the background
// threads and loopback servers, records the local MCP endpoints and asks for
// the harness to start. Start-up degrades rather than fails.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/api/app.h"

namespace shell {

// The services setup calls, replaceable so tests can record the sequence.
struct StartupDeps {
  std::function<std::expected<int, int>()> bind_listener;
  std::function<std::expected<uint16_t, int>(int fd)> listener_port;
  // Starts a detached thread; `name` only tells tests which one. False when
  // none could be started (a line on standard error says so).
  std::function<bool(std::string name, std::function<void()> body)> spawn_thread;
  std::function<void(platform::App&)> register_states;
  std::function<void(platform::App&)> run_media_task_poller;
  std::function<void()> remove_update_leftovers;
  // Clears what a skill import or removal cut short left in the skill roots.
  std::function<void(platform::App&)> remove_skill_leftovers;
  // Narrows the knowledge and media folders to the owner and clears what an
  // interrupted knowledge job left; runs on a thread of its own.
  std::function<void(platform::App&)> tidy_private_folders;
  std::function<void(platform::App&)> send_startup_report;
  std::function<void(platform::App&)> remove_gateway_patch;
  std::function<bool(platform::App&)> has_stored_session;
  std::function<void(platform::App&)> refresh_session_at_startup;
  std::function<void(platform::App&, int fd, std::string path)> run_gateway_listener;
  std::function<void(platform::App&, int fd, std::string path)> run_knowledge_listener;
  std::function<void(platform::App&, int fd, std::string path)> run_vyra_listener;
  std::function<void()> install_signal_handlers;
  std::function<void()> watch_shutdown_signal;
  std::function<void(platform::App&)> request_harness_start;
  std::function<void(const std::string& line)> error_line;  // one line to standard error
};

// The real services.
StartupDeps default_startup_deps();

// Runs once on the main thread when the windows exist; never fails.
void setup_application(platform::App& app);
void setup_application(platform::App& app, const StartupDeps& deps);

}  // namespace shell
