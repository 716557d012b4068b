#pragma once
// The outcome of one gateway media request.
#include <cstdint>
#include <string>

#include "support/json.h"

namespace gateway_media {

struct MediaResponse {
  std::string request_id;  // the answer's X-Request-ID, sanitised; empty when absent or unusable
  support::Json body;
};

struct MediaRequestError {
  std::string code;  // a local error class or the gateway's own code
  uint16_t status = 0;
  std::string request_id;
};

}  // namespace gateway_media
