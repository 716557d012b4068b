#pragma once
#include <string>

#include "support/result.h"

namespace account {

// Starts xdg-open with the address and does not wait for the page; the child
// is reaped in the background. The error is the system's start error text.
[[nodiscard]] support::Status open_in_browser(const std::string& url);

}  // namespace account
