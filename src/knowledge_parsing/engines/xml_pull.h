#pragma once
// A pull reader over XML text: start, end, empty-element, text and
// entity-reference events. Entities are never expanded and no DTD is loaded,
// so a small document cannot grow into a large one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace knowledge_parsing {

enum class XmlEventKind { Start, End, Empty, Text, EntityRef };

struct XmlEvent {
  XmlEventKind kind;
  std::string name;  // local name (after the last ':') of an element or the entity's name
  std::string text;  // Text: the character data, references already decoded
  // Start and Empty: attributes as (local name, value).
  std::vector<std::pair<std::string, std::string>> attributes;
};

struct XmlError {
  std::string text;
  // The failure was a character or entity reference that could not be resolved.
  bool bad_reference = false;
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view xml);
  ~XmlPullReader();
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  // The next event, none at the end of input, or the reader's error.
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> next();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

std::string_view local_name(std::string_view qualified);

}  // namespace knowledge_parsing
