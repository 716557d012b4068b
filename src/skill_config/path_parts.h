#pragma once
// Path pieces as the skill commands need them: the last component and the
// parent of a path as text, its canonical form with the OS error, and the
// lossy text that replies and messages show.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace skill_config {

// The last normal component; trailing separators and "." components are
// ignored. None for "", "/", "." and a path that ends in "..".
std::optional<std::string> last_component(std::string_view path);

// The path without its last component: "x.md" -> "", "/x.md" -> "/",
// "./x.md" -> ".", "a//b/./x.md/" -> "a/b". None for "" and "/".
std::optional<std::string> parent_of(std::string_view path);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Every link, "." and ".." resolved; the object must exist. The error is the
// OS error text.
[[nodiscard]] support::Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// True when `inner` is `outer` or lies below it, compared component by
// component (so /x/skills2 does not lie below /x/skills).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace skill_config
