/*
 * Parses the text with the library's callback parser, which keeps one set of key names per open
 * object and records the first key repeated within one object. A parser exception becomes a
 * failure with its message, and a recorded duplicate turns an otherwise good parse into a failure
 * naming that key.
 */
#include "support/json_strict.h"

#include <set>
#include <string>
#include <vector>

#include "support/serde_text.h"

namespace support {

Result<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::optional<std::string> duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false when the innermost object already holds this key; only the first
        // repeat is kept.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback);
    if (duplicate) return fail(duplicate_field(*duplicate));
    return value;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace support
