#include "mcp_config/yaml_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace mcp_config {

YamlValue YamlValue::null() { return YamlValue{}; }
YamlValue YamlValue::from_bool(bool b) {
  YamlValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
YamlValue YamlValue::from_int(int64_t i) {
  if (i >= 0) return from_uint(static_cast<uint64_t>(i));
  YamlValue v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}
YamlValue YamlValue::from_uint(uint64_t u) {
  YamlValue v;
  v.kind = Kind::UInt;
  v.uint_value = u;
  return v;
}
YamlValue YamlValue::from_float(double d) {
  YamlValue v;
  v.kind = Kind::Float;
  v.float_value = d;
  return v;
}
YamlValue YamlValue::from_text(std::string s) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind = Kind::Sequence;
  v.items = std::move(items);
  return v;
}
YamlValue YamlValue::mapping(std::vector<YamlEntry> entries) {
  YamlValue v;
  v.kind = Kind::Mapping;
  v.entries = std::move(entries);
  return v;
}

const YamlValue* YamlValue::get(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& e : entries)
    if (e.key.is_text() && e.key.text == key) return &e.value;
  return nullptr;
}

size_t YamlValue::count(std::string_view key) const {
  size_t n = 0;
  if (is_mapping())
    for (const auto& e : entries)
      if (e.key.is_text() && e.key.text == key) ++n;
  return n;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind || a.tag != b.tag) return false;
  switch (a.kind) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.boolean == b.boolean;
    case YamlValue::Kind::Int: return a.int_value == b.int_value;
    case YamlValue::Kind::UInt: return a.uint_value == b.uint_value;
    case YamlValue::Kind::Float:
      return a.float_value == b.float_value || (std::isnan(a.float_value) && std::isnan(b.float_value));
    case YamlValue::Kind::String: return a.text == b.text;
    case YamlValue::Kind::Sequence: return a.items == b.items;
    case YamlValue::Kind::Mapping: return a.entries == b.entries;
  }
  return false;
}

// ---- scalar typing (YAML core schema) ----

namespace {

const std::regex& decimal_int_re() {
  static const std::regex re("[-+]?[0-9]+");
  return re;
}
const std::regex& float_re() {
  static const std::regex re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  return re;
}

std::optional<uint64_t> parse_radix(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool all_of(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

}  // namespace

YamlValue resolve_plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue::null();
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::from_bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::from_bool(false);
  std::string_view sv(s);
  if (sv.size() > 2 && sv.starts_with("0o") && all_of(sv.substr(2), "01234567")) {
    if (auto v = parse_radix(sv.substr(2), 8)) return YamlValue::from_uint(*v);
    return YamlValue::from_text(s);
  }
  if (sv.size() > 2 && sv.starts_with("0x") && all_of(sv.substr(2), "0123456789abcdefABCDEF")) {
    if (auto v = parse_radix(sv.substr(2), 16)) return YamlValue::from_uint(*v);
    return YamlValue::from_text(s);
  }
  if (std::regex_match(s, decimal_int_re())) {
    bool negative = sv.front() == '-';
    std::string_view digits = (sv.front() == '-' || sv.front() == '+') ? sv.substr(1) : sv;
    if (auto mag = parse_radix(digits, 10)) {
      if (!negative) return YamlValue::from_uint(*mag);
      if (*mag == 0) return YamlValue::from_uint(0);
      if (*mag <= static_cast<uint64_t>(INT64_MAX) + 1)
        return YamlValue::from_int(static_cast<int64_t>(0 - *mag));
    }
    // Too large for 64 bits: read as a float, like other YAML readers do.
    return YamlValue::from_float(std::strtod(s.c_str(), nullptr));
  }
  if (std::regex_match(s, float_re())) return YamlValue::from_float(std::strtod(s.c_str(), nullptr));
  std::string_view unsigned_part = (sv.front() == '-' || sv.front() == '+') ? sv.substr(1) : sv;
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return YamlValue::from_float(sv.front() == '-' ? -INFINITY : INFINITY);
  if (sv == ".nan" || sv == ".NaN" || sv == ".NAN") return YamlValue::from_float(NAN);
  return YamlValue::from_text(s);
}

std::string format_yaml_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// ---- reading ----

namespace {

constexpr const char* kCoreTagPrefix = "tag:yaml.org,2002:";
// Aliases are expanded while converting; this bounds what a small file with
// nested aliases can expand to.
constexpr size_t kMaxNodes = 200000;

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// The tag worth keeping: none for untagged, quoted and core-schema values.
std::string kept_tag(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return "";
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view name = std::string_view(tag).substr(std::string_view(kCoreTagPrefix).size());
    if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
        name == "seq" || name == "map")
      return "";
  }
  return tag;
}

std::string describe_key(const YamlValue& key) {
  switch (key.kind) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Bool: return key.boolean ? "true" : "false";
    case YamlValue::Kind::Int: return std::to_string(key.int_value);
    case YamlValue::Kind::UInt: return std::to_string(key.uint_value);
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
    case YAML::NodeType::Scalar:
      if (tag == "!" || tag == std::string(kCoreTagPrefix) + "str")
        out = YamlValue::from_text(node.Scalar());
      else
        out = resolve_plain_scalar(node.Scalar());
      break;
    case YAML::NodeType::Sequence: {
      out = YamlValue::sequence();
      out.items.reserve(node.size());
      for (const auto& item : node) out.items.push_back(TRY(convert(item, budget)));
      break;
    }
    case YAML::NodeType::Map: {
      out = YamlValue::mapping();
      for (const auto& kv : node) {
        YamlEntry entry{TRY(convert(kv.first, budget)), TRY(convert(kv.second, budget))};
        for (const auto& seen : out.entries)
          if (seen.key == entry.key)
            return support::fail(
                fmt::format("duplicate entry with key {}{}", describe_key(entry.key), position(kv.first.Mark())));
        out.entries.push_back(std::move(entry));
      }
      break;
    }
  }
  out.tag = kept_tag(tag);
  return out;
}

}  // namespace

support::Result<std::optional<YamlValue>> parse_yaml_document(const std::string& text) {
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

// ---- writing ----

namespace {

bool looks_numeric_elsewhere(std::string_view s) {
  // Words and forms that older YAML readers take for booleans, nulls,
  // sexagesimal or underscored numbers, or merge keys.
  static const char* const words[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                      "on", "On", "ON", "off", "Off", "OFF", "=", "<<"};
  for (const char* w : words)
    if (s == w) return true;
  if (s.empty()) return true;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

bool needs_quotes(const std::string& s) {
  return resolve_plain_scalar(s).kind != YamlValue::Kind::String || looks_numeric_elsewhere(s);
}

void emit_tag(YAML::Emitter& em, const std::string& tag) {
  std::string_view t(tag);
  if (t.starts_with(kCoreTagPrefix))
    em << YAML::SecondaryTag(std::string(t.substr(std::string_view(kCoreTagPrefix).size())));
  else if (t.starts_with("!"))
    em << YAML::LocalTag(std::string(t.substr(1)));
  else
    em << YAML::VerbatimTag(tag);
}

void emit_value(YAML::Emitter& em, const YamlValue& v) {
  if (!v.tag.empty()) emit_tag(em, v.tag);
  switch (v.kind) {
    case YamlValue::Kind::Null: em << YAML::Null; break;
    case YamlValue::Kind::Bool: em << (v.boolean ? "true" : "false"); break;
    case YamlValue::Kind::Int: em << std::to_string(v.int_value); break;
    case YamlValue::Kind::UInt: em << std::to_string(v.uint_value); break;
    case YamlValue::Kind::Float: em << format_yaml_float(v.float_value); break;
    case YamlValue::Kind::String:
      if (needs_quotes(v.text)) em << YAML::DoubleQuoted;
      em << v.text;
      break;
    case YamlValue::Kind::Sequence:
      em << YAML::BeginSeq;
      for (const auto& item : v.items) emit_value(em, item);
      em << YAML::EndSeq;
      break;
    case YamlValue::Kind::Mapping:
      em << YAML::BeginMap;
      for (const auto& e : v.entries) {
        // A simple key may not exceed 1024 characters.
        if (!(e.key.is_text() && e.key.text.size() < 1000) && !e.key.is_null() && e.key.kind != YamlValue::Kind::Bool &&
            e.key.kind != YamlValue::Kind::Int && e.key.kind != YamlValue::Kind::UInt &&
            e.key.kind != YamlValue::Kind::Float)
          em << YAML::LongKey;
        em << YAML::Key;
        emit_value(em, e.key);
        em << YAML::Value;
        emit_value(em, e.value);
      }
      em << YAML::EndMap;
      break;
  }
}

}  // namespace

support::Result<std::string> emit_yaml(const YamlValue& value) {
  try {
    YAML::Emitter em;
    em.SetNullFormat(YAML::LowerNull);
    emit_value(em, value);
    if (!em.good()) return support::fail(em.GetLastError());
    std::string out = em.c_str();
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  } catch (const YAML::Exception& e) {
    return support::fail(e.msg);
  }
}

}  // namespace mcp_config
