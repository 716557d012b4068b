// Reading a YAML text into a YamlValue, over yaml-cpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "mcp_config/yaml_value.h"
#include "support/files.h"
#include "support/yaml_plain_scalar.h"

namespace mcp_config {
namespace {

// Aliases are expanded while converting; this bounds what a small file with
// nested aliases can expand to.
constexpr size_t kMaxNodes = 200000;

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// The tag worth keeping: none for untagged, quoted and core-schema values
// whose type the value itself shows. A float tag is kept: `!!float 1`
// would otherwise come back as an integer.
std::string kept_tag(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return "";
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "str" || name == "int" || name == "bool" || name == "null" || name == "seq" || name == "map")
      return "";
  }
  return tag;
}

// yaml-cpp decodes the escapes \N and \_ to the bare bytes 0x85 and 0xA0
// instead of their UTF-8 form. The text it read was valid UTF-8, so such a
// lone byte can only come from these escapes: encode it properly.
std::string repair_escaped_bytes(const std::string& s) {
  if (support::is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len > 1 && i + len <= s.size() && support::is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    if (c == 0x85 || c == 0xA0) out.push_back('\xC2');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

YamlValue tagged_float(const std::string& s) {
  using support::PlainScalar;
  switch (support::classify_plain_scalar(s)) {
    case PlainScalar::Decimal:
    case PlainScalar::Float: return YamlValue::from_float(std::strtod(s.c_str(), nullptr));
    case PlainScalar::Infinity: return YamlValue::from_float(INFINITY);
    case PlainScalar::NegativeInfinity: return YamlValue::from_float(-INFINITY);
    case PlainScalar::NaN: return YamlValue::from_float(NAN);
    default: return YamlValue::from_text(s);
  }
}

YamlValue scalar_value(const std::string& tag, const std::string& raw) {
  std::string s = repair_escaped_bytes(raw);
  if (tag == "!" || (tag.starts_with(kCoreTagPrefix) && std::string_view(tag).substr(kCoreTagPrefix.size()) == "str")) return YamlValue::from_text(std::move(s));
  if (tag == kFloatTag) return tagged_float(s);
  // A plain "<<" is a merge key for every reader that knows them.
  if ((tag == "?" || tag == kMergeTag) && s == "<<") {
    auto v = YamlValue::from_text(std::move(s));
    v.tag = kMergeTag;
    return v;
  }
  return resolve_plain_scalar(s);
}

std::string describe_key(const YamlValue& key) {
  switch (key.kind) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Bool: return key.boolean ? "true" : "false";
    case YamlValue::Kind::Int: return std::to_string(key.int_value);
    case YamlValue::Kind::UInt: return std::to_string(key.uint_value);
    case YamlValue::Kind::BigInt: return key.text;
    case YamlValue::Kind::Float: return format_yaml_float(key.float_value);
    case YamlValue::Kind::String: return fmt::format("\"{}\"", key.text);
    case YamlValue::Kind::Sequence: return "a sequence";
    case YamlValue::Kind::Mapping: return "a mapping";
  }
  return "a value";
}

support::Result<YamlValue> convert(const YAML::Node& node, size_t& budget) {
  if (++budget > kMaxNodes) return support::fail(fmt::format("the document expands to more than {} values", kMaxNodes));
  const std::string& tag = node.Tag();
  YamlValue out;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = YamlValue::null();
      break;
    case YAML::NodeType::Scalar: {
      out = scalar_value(tag, node.Scalar());
      if (out.tag.empty()) out.tag = kept_tag(tag);
      return out;
    }
    case YAML::NodeType::Sequence: {
      out = YamlValue::sequence();
      out.items.reserve(node.size());
      for (const auto& item : node) out.items.push_back(TRY(convert(item, budget)));
      break;
    }
    case YAML::NodeType::Map: {
      out = YamlValue::mapping();
      // The keys seen so far by hash, each with its entry's place: a large
      // mapping is checked in one pass, not key against key.
      std::unordered_multimap<size_t, size_t> seen;
      seen.reserve(node.size());
      out.entries.reserve(node.size());
      for (const auto& kv : node) {
        YamlEntry entry{TRY(convert(kv.first, budget)), TRY(convert(kv.second, budget))};
        size_t hash = hash_yaml_value(entry.key);
        auto [first, last] = seen.equal_range(hash);
        for (auto it = first; it != last; ++it)
          if (out.entries[it->second].key == entry.key)
            return support::fail(
                fmt::format("duplicate entry with key {}{}", describe_key(entry.key), position(kv.first.Mark())));
        seen.emplace(hash, out.entries.size());
        out.entries.push_back(std::move(entry));
      }
      break;
    }
  }
  out.tag = kept_tag(tag);
  return out;
}

// yaml-cpp reads a NUL as other characters; YAML allows none in a stream.
support::Status refuse_nul(const std::string& text) {
  size_t nul = text.find('\0');
  if (nul == std::string::npos) return {};
  size_t line_start = text.rfind('\n', nul);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(nul), '\n'));
  return support::fail(fmt::format("a NUL character at line {} column {}", line, nul - line_start + 1));
}

}  // namespace

support::Result<std::optional<YamlValue>> parse_yaml_document(const std::string& text) {
  TRY(refuse_nul(text));
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty()) return std::optional<YamlValue>{};
    if (docs.size() > 1) return support::fail(std::string("more than one YAML document in the text"));
    size_t budget = 0;
    auto value = TRY(convert(docs.front(), budget));
    return std::optional<YamlValue>(std::move(value));
  } catch (const YAML::Exception& e) {
    return support::fail(e.msg + position(e.mark));
  }
}

}  // namespace mcp_config
