// Writing a YamlValue as block-style YAML. Written by hand rather than with
// yaml-cpp's emitter, which leaves a carriage return bare in a plain scalar,
// writes DEL, NEL, LS and PS unescaped and turns U+FFFE into U+FFFD.
#include <string_view>

#include <fmt/format.h>

#include "mcp_config/yaml_value.h"
#include "support/files.h"

namespace mcp_config {
namespace {

// A simple key may not exceed 1024 characters; longer ones are written
// after "? ".
constexpr size_t kMaxSimpleKey = 1000;

// Decodes the code point at i of valid UTF-8 text and moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Written as itself inside quotes: YAML's printable set, less the
// characters that YAML 1.1 readers take for line breaks, the byte order mark
// and the tab.
bool is_written_raw(char32_t c) {
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                   (c >= 0x10000 && c <= 0x10FFFF);
  return printable && c != 0x2028 && c != 0x2029 && c != 0xFEFF;
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (c <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
  else if (c <= 0xFFFF) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
  else out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = next_code_point(s, i);
    if (c != '"' && c != '\\' && is_written_raw(c)) out.append(s.substr(start, i - start));
    else append_escaped(out, c);
  }
  out += '"';
  return out;
}

// Words and forms that older YAML readers take for booleans, nulls,
// sexagesimal or underscored numbers, or value keys.
bool looks_typed_elsewhere(std::string_view s) {
  static const char* const words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",  "No",
                                      "NO", "on", "On",  "ON",  "off", "Off", "OFF", "=",   "<<"};
  for (const char* w : words)
    if (s == w) return true;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

bool can_be_plain(std::string_view s) {
  if (s.empty() || resolve_plain_scalar(std::string(s)).kind != YamlValue::Kind::String || looks_typed_elsewhere(s))
    return false;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // "-", "?" and ":" may begin a plain scalar when a non-space follows ("-y").
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();)
    if (!is_written_raw(next_code_point(s, i))) return false;
  return true;
}

std::string tag_text(const std::string& tag) {
  auto is_tag_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
  };
  auto shorthand = [&](std::string_view suffix) {
    if (suffix.empty()) return false;
    for (char c : suffix)
      if (!is_tag_char(c)) return false;
    return true;
  };
  std::string_view t(tag);
  if (t.starts_with(kCoreTagPrefix) && shorthand(t.substr(kCoreTagPrefix.size())))
    return "!!" + std::string(t.substr(kCoreTagPrefix.size()));
  if (t.starts_with('!') && shorthand(t.substr(1))) return tag;
  return "!<" + tag + ">";
}

bool is_collection(const YamlValue& v) { return v.is_sequence() || v.is_mapping(); }
bool is_empty_collection(const YamlValue& v) {
  return (v.is_sequence() && v.items.empty()) || (v.is_mapping() && v.entries.empty());
}
bool is_merge_key(const YamlValue& v) { return v.is_text() && v.tag == kMergeTag && v.text == "<<"; }

class Writer {
 public:
  support::Status error;
  std::string out;

  // Writes v from the cursor, which stands at column `indent` after an
  // indicator ("- ", "? ", ": ") or at the start of the document.
  void compact(const YamlValue& v, size_t indent) {
    if (!is_collection(v) || is_empty_collection(v)) {
      out += inline_text(v);
      out += '\n';
      return;
    }
    if (!v.tag.empty()) {
      out += tag_text(v.tag);
      out += '\n';
      out.append(indent, ' ');
    }
    if (v.is_sequence()) {
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.append(indent, ' ');
        out += "- ";
        compact(v.items[i], indent + 2);
      }
      return;
    }
    for (size_t i = 0; i < v.entries.size(); ++i) {
      if (i > 0) out.append(indent, ' ');
      entry(v.entries[i], indent);
    }
  }

 private:
  void entry(const YamlEntry& e, size_t indent) {
    std::string key = is_collection(e.key) ? "" : inline_text(e.key);
    if (is_collection(e.key) || key.size() > kMaxSimpleKey) {
      out += "? ";
      compact(e.key, indent + 2);
      out.append(indent, ' ');
      out += ": ";
      compact(e.value, indent + 2);
      return;
    }
    out += key;
    out += ':';
    const YamlValue& v = e.value;
    if (!is_collection(v) || is_empty_collection(v)) {
      out += ' ';
      out += inline_text(v);
      out += '\n';
      return;
    }
    if (!v.tag.empty()) {
      out += ' ';
      out += tag_text(v.tag);
    }
    out += '\n';
    out.append(indent + 2, ' ');
    YamlValue untagged = v;
    untagged.tag.clear();
    compact(untagged, indent + 2);
  }

  // A scalar or an empty collection, with its tag, on one line.
  std::string inline_text(const YamlValue& v) {
    if (is_merge_key(v)) return "<<";
    std::string body = scalar_text(v);
    if (v.tag.empty()) return body;
    return tag_text(v.tag) + " " + body;
  }

  std::string scalar_text(const YamlValue& v) {
    switch (v.kind) {
      case YamlValue::Kind::Null: return "null";
      case YamlValue::Kind::Bool: return v.boolean ? "true" : "false";
      case YamlValue::Kind::Int: return std::to_string(v.int_value);
      case YamlValue::Kind::UInt: return std::to_string(v.uint_value);
      case YamlValue::Kind::BigInt: return v.text;
      case YamlValue::Kind::Float: return format_yaml_float(v.float_value);
      case YamlValue::Kind::String:
        if (!support::is_valid_utf8(v.text)) {
          if (error) error = support::fail(std::string("a text is not valid UTF-8"));
          return "\"\"";
        }
        return can_be_plain(v.text) ? v.text : double_quoted(v.text);
      case YamlValue::Kind::Sequence: return "[]";
      case YamlValue::Kind::Mapping: return "{}";
    }
    return "null";
  }
};

}  // namespace

support::Result<std::string> emit_yaml(const YamlValue& value) {
  Writer w;
  w.compact(value, 0);
  if (!w.error) return std::unexpected(w.error.error());
  return std::move(w.out);
}

}  // namespace mcp_config
