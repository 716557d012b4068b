#pragma once
// Errors are values: the text is the user-facing message.
#include <expected>
#include <string>
#include <utility>

namespace support {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "No such file or directory (os error 2)", the form every message that
// carries an operating-system error uses.
std::string os_error_text(int errnum);

}  // namespace support

// Returns the error of an expression that failed, else yields its value.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return std::unexpected(try_result_.error()); \
    std::move(try_result_).value();                                \
  })
