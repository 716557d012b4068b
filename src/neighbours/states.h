#pragma once
// Managed state of the media feature. That feature
// is not part of this build: the state holds only what start-up sets.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class App;
}

namespace neighbours {

struct MediaState {};

}  // namespace neighbours
