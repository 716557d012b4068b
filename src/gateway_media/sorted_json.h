#pragma once
// Replies built in code list every object's keys in ascending byte order:
// they are assembled as sorted values and handed on in that order.
#include <nlohmann/json.hpp>

#include "support/json.h"

namespace gateway_media {

inline nlohmann::json sorted(const support::Json& value) { return nlohmann::json(value); }
inline support::Json reply_json(const nlohmann::json& value) { return support::Json(value); }

}  // namespace gateway_media
