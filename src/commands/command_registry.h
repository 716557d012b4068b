#pragma once
// The table of page commands: name, kind, arguments, job prefix and body.
// Bodies are installed by the modules that own them; until then a command
// answers the fixed not-available text.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/app.h"
#include "commands/command_args.h"
#include "support/json.h"
#include "support/result.h"

namespace commands {

enum class CommandKind {
  Sync,     // runs on the calling (main) thread
  Job,      // a runtime task hands one job to the blocking pool
  Runtime,  // a runtime task runs the body itself, without a job
};

// The body of a command: the reply value (null for none) or the error text.
using CommandBody = std::function<support::Result<support::Json>(platform::App&, const CommandArgs&)>;

struct CommandSpec {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<ArgSpec> args;  // read in this order
  std::string job_prefix;     // Job only: "...: {}"
  CommandBody body;
};

// What a command answers while its feature is not part of this build.
inline constexpr std::string_view kNotAvailableText = "该功能尚未在此版本中提供";

class CommandRegistry {
 public:
  CommandRegistry();

  // The command with exactly this name, or null.
  std::shared_ptr<const CommandSpec> find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Throw std::out_of_range for a command or argument that does not exist:
  // a misspelt name must not leave a command silently unbuilt.
  void set_body(std::string_view name, CommandBody body);
  void set_record_parser(std::string_view name, std::string_view arg, RecordParser parser);

  // Every body and record parser back to its default (for tests).
  void reset();

 private:
  std::shared_ptr<const CommandSpec>& slot(std::string_view name);

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const CommandSpec>> specs_;
};

// The process-wide table that dispatch_command serves.
CommandRegistry& command_registry();

}  // namespace commands
