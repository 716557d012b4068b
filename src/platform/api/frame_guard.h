#pragma once
// The script every frame of every window starts with. WebKit's script
// dialogs do not say which frame asked, so each frame is judged as its
// document starts, before any script of its own: a frame of another origin
// than its top page (our own pages aside, which only the framer origin may
// frame) gets alert, confirm and prompt that answer as cancelled at once, and
// its handlers never make the page ask before unloading. It can neither
// freeze the top page's script nor ask the user anything as if it were the app.
#include <string>
#include <string_view>

namespace platform {

std::string frame_guard_script();

// WebKit's dialogs and print requests do not say which frame asked either, so
// the top document of each window marks its own: its alert, confirm and
// prompt send their message behind the run's mark, and its print and pointer
// lock first tell the host with a marked alert (the mark, kMarkedRequest and
// the request's name). No other origin can read the mark; a dialog without it
// is not the top document's.
inline constexpr std::string_view kMarkedRequest = "\u2063";
inline constexpr std::string_view kPrintRequest = "print";
inline constexpr std::string_view kPointerLockRequest = "pointer-lock";

// A fresh mark for this run: 16 random bytes as 64 invisible characters.
std::string make_dialog_mark();

// The top frame's script of the page's own world that marks its dialogs and
// requests with `mark`.
std::string top_frame_guard_script(std::string_view mark);

}  // namespace platform
