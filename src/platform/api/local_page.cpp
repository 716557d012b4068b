#include "platform/api/builder.h"

namespace platform {

bool is_local_page_url(std::string_view url) {
  return url.starts_with(kPageOrigin) &&
         (url.size() == kPageOrigin.size() || url[kPageOrigin.size()] == '/');
}

}  // namespace platform
