#pragma once
// Which window, showing which kind of page, may call which application command.
// The grants are fixed data; only the harness origin depends on the run (the
// port of the harness this process started).
#include <span>
#include <string_view>

namespace config {

enum class PageOrigin {
  Local,    // a page of the embedded page set
  Harness,  // http://127.0.0.1:<harness port>/...
};

struct CommandGrant {
  std::string_view window;  // exact window label
  PageOrigin origin;
  std::span<const std::string_view> commands;
};

// The resolved grants: capability manager, main (local), media, harness page.
std::span<const CommandGrant> command_grants();

// Names that exist only as permissions: granted to no window, served by nothing.
std::span<const std::string_view> permission_only_commands();

// True for an address on the harness origin of this run: scheme "http", host
// exactly 127.0.0.1, an explicit port equal to the running harness's port, any
// path, query or fragment, no user info. False while no harness is ready.
bool is_harness_page_url(std::string_view url);

// May the window with this label, showing the page at this address, call the command?
bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command);

}  // namespace config
