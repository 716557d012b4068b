/*
 * Reads a page command's arguments out of a JSON payload by an ordered list of specs, then serves
 * them back by name. read_command_args walks the specs in order, read_one finds the member and
 * handles the binary and missing cases, and convert turns the member into the variant alternative
 * for the spec's type. The accessors all go through value(), a linear scan, then std::get, so
 * asking with the wrong type throws std::bad_variant_access.
 */
#include "commands/command_args.h"

#include <stdexcept>

#include <fmt/format.h>

#include "support/serde_text.h"

namespace commands {

// Scans in insertion order, so if set() was called twice with one name, the first value wins; an
// unknown name throws std::out_of_range.
const CommandArgs::Value& CommandArgs::value(std::string_view name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return v;
  throw std::out_of_range(fmt::format("no argument {}", name));
}

const std::string& CommandArgs::text(std::string_view name) const { return std::get<std::string>(value(name)); }

std::optional<std::string> CommandArgs::optional_text(std::string_view name) const {
  return std::get<std::optional<std::string>>(value(name));
}

bool CommandArgs::boolean(std::string_view name) const { return std::get<bool>(value(name)); }

uint64_t CommandArgs::u64(std::string_view name) const { return std::get<uint64_t>(value(name)); }

const std::vector<std::string>& CommandArgs::texts(std::string_view name) const {
  return std::get<std::vector<std::string>>(value(name));
}

const support::Json& CommandArgs::object(std::string_view name) const { return std::get<support::Json>(value(name)); }

std::string invalid_args_text(std::string_view arg, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, detail);
}

namespace {

// Each case yields the variant alternative matching spec.type, so a later std::get of that type
// succeeds. For Object the record is checked by read_struct against spec.record, then by the
// optional parser, and the member's JSON is returned as a copy.
support::Result<CommandArgs::Value> convert(const ArgSpec& spec, const support::Json& member) {
  switch (spec.type) {
    case ArgType::Text:
      return TRY(support::read_string(member));
    case ArgType::OptionalText:
      return TRY(support::read_optional_string(member));
    case ArgType::Boolean:
      return TRY(support::read_bool(member));
    case ArgType::U64:
      return TRY(support::read_u64(member));
    case ArgType::Texts:
      return TRY(support::read_string_list(member));
    case ArgType::Object: {
      const support::Json* record = TRY(support::read_struct(member, spec.record));
      if (spec.parser) TRY(spec.parser(*record));
      return *record;
    }
  }
  // Reached only when spec.type holds a value outside the enum.
  return support::fail("unknown argument type");
}

support::Result<CommandArgs::Value> read_one(std::string_view command, const ArgSpec& spec,
                                             const support::Json& payload) {
  // A binary payload is refused before any lookup, even for an OptionalText spec.
  if (payload.is_binary())
    return support::fail(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command, spec.name));
  const support::Json* member = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(spec.name);
    if (it != payload.end()) member = &*it;
  }
  // A payload that is not an object leaves member null, so every key counts as missing.
  // OptionalText is the only type where absence is not an error.
  if (!member) {
    if (spec.type == ArgType::OptionalText) return std::optional<std::string>{};
    return support::fail(fmt::format("command {} missing required key {}", command, spec.name));
  }
  return convert(spec, *member);
}

}  // namespace

support::Result<CommandArgs> read_command_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                               const support::Json& payload) {
  CommandArgs args;
  for (const auto& spec : specs) {
    auto value = read_one(command, spec, payload);
    // For example, spec "path" of "skill_read" missing gives "invalid args `path` for command
    // `skill_read`: command skill_read missing required key path".
    if (!value) return support::fail(invalid_args_text(spec.name, command, value.error()));
    args.set(spec.name, std::move(*value));
  }
  return args;
}

}  // namespace commands
