#include "knowledge/strict_json.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support/serde_text.h"

namespace knowledge {
namespace {

struct DuplicateKey {
  std::string key;
};

// "[json.exception.parse_error.101] parse error at ..." without the tag.
std::string reader_description(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

support::Result<support::Json> parse_strict_json(std::string_view text) {
  if (support::json_nests_deeper_than(text)) return support::fail(support::json_too_deep_text());
  // The library skips a byte-order mark; a stored file never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return support::fail("expected value at line 1 column 1");

  // The keys seen so far in each open object; the DOM would keep only the
  // last of two equal keys.
  std::vector<std::vector<std::string>> open_objects;
  support::Json::parser_callback_t note_keys = [&](int, support::Json::parse_event_t event, support::Json& parsed) {
    using Event = support::Json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key) {
      auto& seen = open_objects.back();
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) throw DuplicateKey{key};
      seen.push_back(key);
    }
    return true;
  };
  try {
    return support::Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/true);
  } catch (const DuplicateKey& dup) {
    return support::fail(support::duplicate_field(dup.key));
  } catch (const support::Json::exception& e) {
    return support::fail(reader_description(e.what()));
  }
}

}  // namespace knowledge
