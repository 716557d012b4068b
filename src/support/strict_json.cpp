#include "support/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "support/serde_text.h"

namespace support {

Result<Json> parse_json_strict(std::string_view text) {
  if (json_nests_deeper_than(text)) return fail(json_too_deep_text());
  // The reader would skip a byte-order mark; a record never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // The document model keeps one value per name, so repeats are caught while reading.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  Json::parser_callback_t note = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && repeated.empty())
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), note, /*allow_exceptions=*/true);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!repeated.empty()) return fail(duplicate_field(repeated));
  return doc;
}

}  // namespace support
