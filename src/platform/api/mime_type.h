#pragma once
#include <string_view>

namespace platform {

// The media type an embedded page file is served with, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace platform
