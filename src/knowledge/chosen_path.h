#pragma once
// A chosen file's path as the text a page carries (JSON holds only UTF-8),
// and back to the path's bytes for the import. A path that is valid UTF-8 is
// its own text. Any other becomes a "file://" URI whose bytes outside
// letters, digits, "-._~" and "/" are percent-encoded: it cannot be taken
// for a path, which always begins with "/", and it reads back to the same
// bytes.
#include <string>
#include <string_view>

namespace knowledge {

std::string chosen_path_text(std::string_view path);

// The bytes of a chosen path's text; any text that is not such a URI
// unchanged (a malformed escape leaves the whole text as it is).
std::string chosen_path_bytes(std::string_view text);

}  // namespace knowledge
