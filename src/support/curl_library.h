#pragma once
// libcurl is loaded at its first use, not with the program
// (curl_library.cpp): the curl calls go to it once it is loaded, and fail
// with curl's own failure values while it cannot be.

namespace support {

// Loads libcurl unless it is loaded: 0, or the errno of a load that failed
// (EMFILE when no descriptor was left). A failed load is tried again.
[[nodiscard]] int load_curl_library();

}  // namespace support
