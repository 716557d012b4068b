// The wire form of a usage report and the pending-update record it reads.
#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "telemetry/telemetry.h"
#include "support/files.h"
#include "support/json.h"

namespace telemetry {
namespace {

// Counted in code points, not bytes, by telemetry_locale.
constexpr size_t kMaxLocaleChars = 24;

// Fixed at compile time; building for any other target stops with an error.
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "unsupported architecture"
#endif
}

}  // namespace

std::string telemetry_locale(const char* lang) {
  if (lang == nullptr) return "unknown";
  std::string_view value(lang);
  if (!support::is_valid_utf8(value)) return "unknown";
  // Everything from the first '.' on is dropped, so "de_AT.UTF-8" becomes "de_AT" and then, in the
  // loop below, "de-AT".
  value = value.substr(0, value.find('.'));
  std::string out;
  size_t chars = 0;
  // The loop stops after 24 code points, so a longer value is cut at a character boundary, never
  // inside one.
  for (size_t i = 0; i < value.size() && chars < kMaxLocaleChars; ++chars) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // The lead byte gives the sequence length; the UTF-8 check above ensures the whole sequence is
    // present, so i never lands mid-character.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (len == 1 && c == '_')
      out.push_back('-');
    else
      out.append(value.substr(i, len));
    i += len;
  }
  return out;
}

TelemetryContext current_telemetry_context() {
  return TelemetryContext{
      .app_version = std::string(kTelemetryAppVersion),
      .harness_version = std::string(kHarnessVersion),
      .platform = "linux",
      .architecture = std::string(build_architecture()),
      .locale = telemetry_locale(std::getenv("LANG")),
  };
}

std::string telemetry_body(const TelemetryBatch& batch, const TelemetryContext& context) {
  support::Json events = support::Json::array();
  for (const auto& event : batch.events) {
    support::Json e = support::Json::object();
    e["name"] = event.name;
    e["occurredAt"] = event.occurred_at;
    // An event without properties gets no "properties" key at all, rather than an empty object.
    if (!event.properties.empty()) {
      support::Json props = support::Json::object();
      for (const auto& [key, value] : event.properties) props[key] = value;  // map order: ascending bytes
      e["properties"] = std::move(props);
    }
    events.push_back(std::move(e));
  }
  support::Json body = support::Json::object();
  body["installId"] = batch.install_id;
  body["context"] = support::Json{
      {"appVersion", context.app_version},     {"harnessVersion", context.harness_version},
      {"platform", context.platform},          {"architecture", context.architecture},
      {"locale", context.locale},
  };
  body["events"] = std::move(events);
  return support::dump_json(body);
}

support::Result<PendingUpdate> parse_pending_update(std::string_view text) {
  if (!support::is_valid_utf8(text)) return support::fail("not UTF-8");
  // The JSON reader would skip a byte-order mark; the record never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return support::fail("byte-order mark");

  // Members of the top-level object, in document order, to catch repeats
  // that the DOM would silently merge.
  std::vector<std::string> top_keys;
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    // Depth 1 key events are exactly the members of the top-level object.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) top_keys.push_back(parsed.get<std::string>());
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }

  // A two-string array, in from-then-to order, is also accepted as a record.
  if (doc.is_array()) {
    if (doc.size() != 2 || !doc[0].is_string() || !doc[1].is_string())
      return support::fail("expected two strings");
    return PendingUpdate{doc[0].get<std::string>(), doc[1].get<std::string>()};
  }
  if (!doc.is_object()) return support::fail("expected an object");
  for (const char* name : {"fromVersion", "toVersion"}) {
    // For example, {"fromVersion":"1","fromVersion":"2","toVersion":"3"} fails as repeated.
    // Unknown extra members are accepted.
    auto count = std::count(top_keys.begin(), top_keys.end(), name);
    if (count == 0) return support::fail("missing member");
    if (count > 1) return support::fail("repeated member");
    if (!doc[name].is_string()) return support::fail("not a string");
  }
  return PendingUpdate{doc["fromVersion"].get<std::string>(), doc["toVersion"].get<std::string>()};
}

bool is_valid_install_id(std::string_view text) {
  // Accepts 16 to 80 ASCII letters, digits, '-' or '_'; an id with inner spaces or non-ASCII text
  // is rejected and then regenerated.
  if (text.size() < 16 || text.size() > 80) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace telemetry
