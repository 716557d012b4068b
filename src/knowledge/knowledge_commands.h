#pragma once
// Installs the bodies of the library and source page commands.
namespace commands {
class CommandRegistry;
}

namespace knowledge {

void register_knowledge_commands(commands::CommandRegistry& table);

}  // namespace knowledge
