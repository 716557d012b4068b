/*
 * Turns a skill's Markdown file into a catalogue entry. It reads a bounded head, cuts it to whole
 * lines, checks that it is UTF-8 and splits it into lines. The name and description come from a
 * front matter block between "---" lines, when that YAML holds them as strings. Missing values
 * fall back to the file or folder name and to the first text line of the body.
 * unreadable_skill_entry builds the same entry shape, with the error as its description.
 */
#include "skill_config/skill_entry.h"

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "skill_config/path_parts.h"
#include "support/files.h"
#include "support/yaml_plain_scalar.h"

namespace skill_config {
namespace {

constexpr const char* kUnnamed = "未命名技能";
constexpr const char* kNoDescription = "暂无描述";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// For SKILL.md or SKILL.md.disabled the folder names the skill, so "/s/notes/SKILL.md" gives
// "notes". Otherwise the name is the file name without ".md.disabled" (12 bytes) or ".md" (3), so
// "tips.md.disabled" gives "tips". A name that is not valid UTF-8 gives the unnamed text.
std::string fallback_name(const std::filesystem::path& file) {
  auto name = last_component(file.native());
  if (name && (*name == "SKILL.md" || *name == "SKILL.md.disabled")) {
    auto parent = parent_of(file.native());
    auto folder = parent ? last_component(*parent) : std::nullopt;
    if (folder && support::is_valid_utf8(*folder)) return *folder;
    return kUnnamed;
  }
  if (!name || !support::is_valid_utf8(*name)) return kUnnamed;
  if (ends_with(*name, ".md.disabled")) return name->substr(0, name->size() - 12);
  if (ends_with(*name, ".md")) return name->substr(0, name->size() - 3);
  return *name;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    auto line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // Only a CR directly before an LF is dropped, so CRLF files split like LF ones. A final line
    // without an LF is kept as it is, and "a\n" gives only "a".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// How an untagged plain scalar reads under the core schema: only what is not
// null, a boolean or a number is a string.
bool plain_scalar_is_string(const std::string& s) {
  return support::classify_plain_scalar(s) == support::PlainScalar::Text;
}

// A string value: quoted or block scalars, !!str, and plain or custom-tagged
// scalars that do not read as null, boolean or number. A tag counts as the
// value it tags.
bool is_string_value(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  // Any other core-schema tag (int, bool, null and so on) marks a non-string. A custom tag falls
  // through to how its plain text reads.
  if (tag.starts_with("tag:yaml.org,2002:")) return false;
  return plain_scalar_is_string(node.Scalar());
}

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

FrontMatter read_front_matter(const std::string& yaml) {
  FrontMatter out;
  try {
    auto docs = YAML::LoadAll(yaml);
    // More than one document, or a top level that is not a mapping, leaves both fields unset.
    if (docs.size() != 1 || !docs.front().IsMap()) return out;
    // A mapping that repeats a key, of any scalar type, is refused as a whole.
    std::set<std::pair<bool, std::string>> seen;
    for (const auto& kv : docs.front()) {
      if (!kv.first.IsScalar()) continue;
      // Keys are compared together with whether they are strings, so a quoted "1" and a plain 1
      // are different keys. Two "name" keys empty the whole result.
      if (!seen.insert({is_string_value(kv.first), kv.first.Scalar()}).second) return {};
    }
    for (const auto& kv : docs.front()) {
      // A key or value that is not a string, such as a number, list or null, is ignored rather
      // than refused.
      if (!is_string_value(kv.first) || !is_string_value(kv.second)) continue;
      std::string value(support::trim_unicode(kv.second.Scalar()));
      if (kv.first.Scalar() == "name") out.name = value;
      if (kv.first.Scalar() == "description") out.description = value;
    }
  } catch (const std::exception&) {
    // A YAML error yields empty front matter, so the fallbacks apply instead of the file failing.
    return {};
  }
  return out;
}

std::string description_from_body(const std::vector<std::string_view>& lines, size_t body_start) {
  std::string_view candidate = kNoDescription;
  for (size_t i = body_start; i < lines.size(); ++i) {
    auto trimmed = support::trim_unicode(lines[i]);
    // Headings are skipped: a body of "# Title" then "Does X" gives "Does X".
    if (!trimmed.empty() && !trimmed.starts_with('#')) {
      candidate = trimmed;
      break;
    }
  }
  // Leading dashes, asterisks and spaces are stripped, so "- * Use it" gives "Use it". A line made
  // only of such marks gives an empty description.
  size_t k = candidate.find_first_not_of("-* ");
  return std::string(k == std::string_view::npos ? std::string_view() : candidate.substr(k));
}

}  // namespace

support::Json skill_entry_json(const SkillEntry& e) {
  return support::Json{{"id", e.id},         {"name", e.name},         {"description", e.description},
                       {"source", e.source}, {"scope", e.scope},       {"enabled", e.enabled},
                       {"editable", e.editable}, {"path", e.path}};
}

support::Result<SkillEntry> parse_skill_file(const std::filesystem::path& file, const std::string& source,
                                             const std::string& scope, bool enabled) {
  auto head = support::read_regular_file_bounded(file, kSkillHeadLimit);
  if (!head) return support::fail(fmt::format("读取 {} 失败: {}", path_text(file), head.error()));
  std::string_view text = *head;
  // A result longer than kSkillHeadLimit means the file goes on. The text is cut back to the last
  // newline within the limit, and with no newline there it is empty.
  if (text.size() > kSkillHeadLimit) {
    // A longer file counts by the whole lines of its head.
    text = text.substr(0, kSkillHeadLimit);
    size_t last = text.rfind('\n');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  }
  if (!support::is_valid_utf8(text))
    return support::fail(fmt::format("读取 {} 失败: {}", path_text(file), "stream did not contain valid UTF-8"));

  auto lines = split_lines(text);
  FrontMatter front;
  size_t body_start = 0;
  // Front matter needs "---" as the first line and a later "---" line. Without the closing one,
  // body_start stays 0 and the whole text counts as body.
  if (lines.size() >= 2 && support::trim_unicode(lines[0]) == "---") {
    for (size_t close = 1; close < lines.size(); ++close) {
      if (support::trim_unicode(lines[close]) != "---") continue;
      std::string yaml;
      for (size_t i = 1; i < close; ++i) {
        // The YAML is the lines between the markers joined with LF, their CRs already removed.
        if (i > 1) yaml += '\n';
        yaml += lines[i];
      }
      front = read_front_matter(yaml);
      body_start = close + 1;
      break;
    }
  }

  SkillEntry entry;
  entry.path = path_text(file);
  entry.id = entry.path;
  // An empty name or description in the front matter counts as missing.
  entry.name = front.name && !front.name->empty() ? *front.name : fallback_name(file);
  entry.description =
      front.description && !front.description->empty() ? *front.description : description_from_body(lines, body_start);
  entry.source = source;
  entry.scope = scope;
  entry.enabled = enabled;
  entry.editable = true;
  return entry;
}

SkillEntry unreadable_skill_entry(const std::filesystem::path& file, const std::string& source,
                                  const std::string& scope, bool enabled, std::string error) {
  SkillEntry entry;
  entry.path = path_text(file);
  entry.id = entry.path;
  entry.name = fallback_name(file);
  entry.description = std::move(error);
  entry.source = source;
  entry.scope = scope;
  entry.enabled = enabled;
  entry.editable = true;
  return entry;
}

}  // namespace skill_config
