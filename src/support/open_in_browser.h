#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "support/result.h"

namespace support {

// How long sign-in waits for xdg-open to say whether a browser opened.
inline constexpr std::chrono::milliseconds kBrowserSettle{5000};

// Starts xdg-open with the address; the child is reaped in the background.
// With a settle time it waits up to that long: an exit other than 0 within it
// fails ("exit status: 3"); one still running then (some browsers run in its
// foreground) counts as opened for now, and if it fails after all,
// `late_failure` gets that text from the thread that reaps it. The error is
// else the system's start error.
[[nodiscard]] Status open_in_browser(const std::string& url,
                                     std::chrono::milliseconds settle = std::chrono::milliseconds(0),
                                     std::function<void(std::string)> late_failure = {});

}  // namespace support
