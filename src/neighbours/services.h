#pragma once
// What start-up needs of the gateway, knowledge and media features,
// in the form this build has them: they are not built yet, so nothing here
// signs in, serves data or polls, and nothing pretends to succeed.
#include <optional>
#include <string>

#include "neighbours/states.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace neighbours {

// Loop bodies of the start-up threads. Each listener owns `socket`, a
// listening TCP socket, and answers every request with 503 and a JSON error.
[[noreturn]] void run_gateway_listener(platform::App& app, int socket, std::string path);
// Return after the first accept error, with a line on standard error.
void run_knowledge_listener(platform::App& app, int socket, std::string path);
void run_vyra_listener(platform::App& app, int socket, std::string path);

// Wakes every 8 s; there are no media tasks to poll in this build.
[[noreturn]] void run_media_task_poller(platform::App& app);

}  // namespace neighbours
