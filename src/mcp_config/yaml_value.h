#pragma once
// A YAML value as the patch file holds it, with real scalar types: a quoted
// "123" stays a text, a plain 123 is an integer. Mappings keep their order
// and may have keys of any kind. A plain "<<" is a merge key (the tag
// "tag:yaml.org,2002:merge") and is written back as one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mcp_config {

inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

struct YamlEntry;

struct YamlValue {
  enum class Kind { Null, Bool, Int, UInt, BigInt, Float, String, Sequence, Mapping };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Int: negative integers only
  uint64_t uint_value = 0;  // UInt: every non-negative integer
  double float_value = 0;
  std::string text;                // String; BigInt: the digits, "-" before a negative one
  std::vector<YamlValue> items;    // Sequence
  std::vector<YamlEntry> entries;  // Mapping, in written order
  // An explicit tag ("!local", "tag:yaml.org,2002:binary", ...), kept so a
  // hand-written value is written back with it. Readers look through it.
  std::string tag;

  static YamlValue null();
  static YamlValue from_bool(bool b);
  static YamlValue from_int(int64_t i);
  static YamlValue from_uint(uint64_t u);
  static YamlValue from_float(double d);
  static YamlValue from_text(std::string s);
  // An integer beyond 64 bits, kept as its digits ("-" and digits, no
  // leading zeros).
  static YamlValue from_big_int(std::string digits);
  static YamlValue sequence(std::vector<YamlValue> items = {});
  static YamlValue mapping(std::vector<YamlEntry> entries = {});

  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::String; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  // The text, when this is a text.
  const std::string* as_text() const { return is_text() ? &text : nullptr; }
  // In a mapping: the value of the first entry whose key is the given text.
  const YamlValue* get(std::string_view key) const;
  // In a mapping: how many entries have the given text as key.
  size_t count(std::string_view key) const;

  friend bool operator==(const YamlValue& a, const YamlValue& b);
};

// A hash that agrees with operator==: equal values (0.0 and -0.0, any two
// NaNs) hash alike.
size_t hash_yaml_value(const YamlValue& value);

struct YamlEntry {
  YamlValue key;
  YamlValue value;
  friend bool operator==(const YamlEntry& a, const YamlEntry& b) = default;
};

// Reads a YAML text that holds at most one document. Returns none for a text
// without a document (empty, comments only); fails on a syntax error, on more
// than one document, on a NUL character and on a mapping with a repeated
// key. Aliases are expanded. The error is the reader's description.
[[nodiscard]] support::Result<std::optional<YamlValue>> parse_yaml_document(const std::string& text);

// Writes one value as a YAML document in block style. Every text that a
// reader would take for another type is quoted; a character that YAML
// forbids or that a YAML 1.1 reader takes for a line break is escaped. Fails
// on a text that is not UTF-8.
[[nodiscard]] support::Result<std::string> emit_yaml(const YamlValue& value);

// How a plain (unquoted, untagged) scalar reads under the YAML core schema.
YamlValue resolve_plain_scalar(const std::string& text);

// The shortest text that reads back as the same float (".inf", "1.0",
// "1.0e+20"); always with a dot, as YAML 1.1 readers need one.
std::string format_yaml_float(double d);

}  // namespace mcp_config
