#pragma once
// Reading a page command's arguments out of its JSON payload, with the texts
// the page sees when one cannot be read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace commands {

enum class ArgType { Text, OptionalText, Boolean, U64, Texts, Object };

// Checks an object argument's members; returns the reader's text
// ("missing field `x`", "invalid type: ...") when the record cannot be read.
using RecordParser = std::function<support::Status(const support::Json&)>;

struct ArgSpec {
  std::string name;  // the camelCase member name
  ArgType type = ArgType::Text;
  std::string record;   // Object only: the record's type name
  RecordParser parser;  // Object only: optional member check
};

// The values read for one call, by argument name. Asking for a name the
// command does not have, or with the wrong type, is a programming fault and throws.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, uint64_t, std::vector<std::string>,
                             support::Json>;

  const std::string& text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  uint64_t u64(std::string_view name) const;
  const std::vector<std::string>& texts(std::string_view name) const;
  const support::Json& object(std::string_view name) const;

  void set(std::string name, Value value) { values_.emplace_back(std::move(name), std::move(value)); }

 private:
  const Value& value(std::string_view name) const;

  std::vector<std::pair<std::string, Value>> values_;
};

// "invalid args `{arg}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view arg, std::string_view command, std::string_view detail);

// Reads the arguments in order; the first one that fails stops the reading
// and gives the invalid-args text. A payload that is not an object has no
// members; a binary payload is a bytes payload.
[[nodiscard]] support::Result<CommandArgs> read_command_args(std::string_view command,
                                                             const std::vector<ArgSpec>& specs,
                                                             const support::Json& payload);

}  // namespace commands
