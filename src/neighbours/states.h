#pragma once
// Managed states of the account, gateway and media features. Those features
// are not part of this build: the states hold only what start-up sets.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class App;
}

namespace neighbours {

struct AccountState {};


struct MediaState {};


}  // namespace neighbours
