/*
 * Walks Office XML with a pull reader in three ways: visible text from t elements, a workbook's
 * shared-string table, and one sheet's cell values. Each loop calls next() until it returns an
 * empty event and fails on the first reader error. A flag tracks whether the current text lies
 * inside a value element. Sheets also remember whether the open cell holds a shared-string index
 * until that cell ends.
 */
#include "knowledge_parsing/engines/office_xml.h"

#include <algorithm>

#include <fmt/format.h>

#include "knowledge_parsing/engines/xml_pull.h"
#include "knowledge_parsing/engines/zip_container.h"
#include "knowledge_parsing/engines/text_lines.h"
#include "support/files.h"

namespace knowledge_parsing {
namespace {

// An empty string never matches, so no separator is placed in front of the first text.
bool ends_with_any(const std::string& s, std::string_view chars) {
  return !s.empty() && chars.find(s.back()) != std::string_view::npos;
}


}  // namespace

support::Result<std::string> extract_office_xml_text(std::string_view xml,
                                                     const std::vector<std::string_view>& break_names) {
  XmlPullReader reader(xml);
  std::string out;
  bool in_text = false;
  while (true) {
    auto event = reader.next();
    if (!event) {
      if (event.error().bad_reference) return support::fail(fmt::format("还原 Office 文字失败: {}", event.error().text));
      return support::fail(fmt::format("解析 Office XML 失败: {}", event.error().text));
    }
    if (!*event) break;
    const XmlEvent& e = **event;
    switch (e.kind) {
      case XmlEventKind::Start:
        // The start of any element sets the flag, so only text directly inside a t element is
        // taken; a child element's start clears it.
        in_text = e.name == "t";
        break;
      case XmlEventKind::Text:
        if (in_text) {
          // Each trimmed run is joined to the one before by a single space unless the output
          // already ends in whitespace. Example: "Hello" then " world" gives "Hello world".
          if (!out.empty() && !ends_with_any(out, " \n\t")) out += ' ';
          out += support::trim_unicode(e.text);
        }
        break;
      case XmlEventKind::EntityRef:
        // An entity inside taken text fails the whole part rather than losing characters. Outside
        // text it is ignored.
        if (in_text) return support::fail(fmt::format("还原 Office 文字失败: unknown entity &{};", e.name));
        break;
      case XmlEventKind::End:
        if (e.name == "t") in_text = false;
        // A break element adds a newline only if the output does not already end in one, so empty
        // paragraphs leave no blank lines.
        if (std::find(break_names.begin(), break_names.end(), e.name) != break_names.end() &&
            !ends_with_any(out, "\n"))
          out += '\n';
        break;
      case XmlEventKind::Empty:
        break;
    }
  }
  return join_trimmed_lines(out);
}

support::Result<std::vector<std::string>> parse_shared_strings(std::string_view xml) {
  XmlPullReader reader(xml);
  std::vector<std::string> strings;
  std::string current;
  bool in_text = false;
  while (true) {
    auto event = reader.next();
    if (!event) return support::fail(fmt::format("解析 XLSX 共享文字失败: {}", event.error().text));
    if (!*event) break;
    const XmlEvent& e = **event;
    // Each si element starts a new string. Runs inside it are joined by spaces and trimmed only as
    // a whole at its end.
    if (e.kind == XmlEventKind::Start && e.name == "si") current.clear();
    if (e.kind == XmlEventKind::Start && e.name == "t") in_text = true;
    if (e.kind == XmlEventKind::End && e.name == "t") in_text = false;
    if (e.kind == XmlEventKind::Text && in_text) {
      if (!current.empty()) current += ' ';
      current += e.text;
    }
    // Every si element adds one entry, even an empty one, so a cell's index matches its string's
    // position.
    if (e.kind == XmlEventKind::End && e.name == "si") strings.emplace_back(support::trim_unicode(current));
  }
  return strings;
}

support::Result<std::optional<std::string>> extract_sheet_text(std::string_view xml,
                                                              const std::vector<std::string>& shared,
                                                              size_t max_bytes) {
  XmlPullReader reader(xml);
  std::string sheet;
  std::string value;
  bool shared_cell = false;
  bool in_value = false;
  while (true) {
    auto event = reader.next();
    if (!event) return support::fail(fmt::format("解析 XLSX 工作表失败: {}", event.error().text));
    if (!*event) break;
    const XmlEvent& e = **event;
    switch (e.kind) {
      case XmlEventKind::Start:
        if (e.name == "c")
          shared_cell = std::any_of(e.attributes.begin(), e.attributes.end(),
                                    [](const auto& a) { return a.first == "t" && a.second == "s"; });
        // Both v values and inline t text start a fresh value buffer.
        if (e.name == "v" || e.name == "t") {
          value.clear();
          in_value = true;
        }
        break;
      case XmlEventKind::Text:
        if (in_value) value += e.text;
        break;
      case XmlEventKind::End:
        if (e.name == "v" || e.name == "t") {
          in_value = false;
          std::string_view taken = value;
          if (shared_cell) {
            // An index that does not parse, or lies past the table, leaves the raw text. Example:
            // with 3 shared strings, "5" is kept as "5".
            auto index = parse_unsigned(value);
            if (index && *index < shared.size()) taken = shared[*index];
          }
          taken = support::trim_unicode(taken);
          if (!taken.empty()) {
            // Values in a row are split by tabs. No tab follows a line break, so each row starts
            // clean.
            if (!sheet.empty() && !ends_with_any(sheet, "\n\t")) sheet += '\t';
            sheet += taken;
            // The check follows every value, so the walk stops at the first value that takes the
            // sheet past the limit.
            if (sheet.size() > max_bytes) return std::nullopt;
          }
        }
        if (e.name == "c") shared_cell = false;
        // A row ends the line only once, so empty rows add no newlines after one; a leading
        // newline is trimmed at the end.
        if (e.name == "row" && !ends_with_any(sheet, "\n")) sheet += '\n';
        break;
      case XmlEventKind::Empty:
      case XmlEventKind::EntityRef:
        break;  // references to other entities are dropped
    }
  }
  return std::optional<std::string>(support::trim_unicode(sheet));
}

}  // namespace knowledge_parsing
