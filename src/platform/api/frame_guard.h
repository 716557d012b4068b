#pragma once
// The script every frame of every window starts with. WebKit's script
// dialogs do not say which frame asked, so each frame is judged as its
// document starts, before any script of its own: a frame of another origin
// than its top page (our own pages aside, which only the framer origin may
// frame) gets alert, confirm and prompt that answer as cancelled at once, and
// its handlers never make the page ask before unloading. It can neither
// freeze the top page's script nor ask the user anything as if it were the app.
#include <string>

namespace platform {

std::string frame_guard_script();

}  // namespace platform
