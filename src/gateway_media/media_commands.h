#pragma once
// The six media page commands, and what the account asks of media on sign-out.
namespace commands {
class CommandRegistry;
}

namespace gateway_media {

// Installs the command bodies and the sign-out hook that empties the wallet cache.
void register_media_commands(commands::CommandRegistry& table);

}  // namespace gateway_media
