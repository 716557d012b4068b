#pragma once
// JSON text written as nlohmann's dump writes it, byte for byte, without its
// per-byte escaping: a string's bytes are copied in runs between the few
// that need an escape. Chunk indexes and search answers are mostly text.
#include <charconv>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

// Appends `text` as a JSON string literal. False, with nothing appended,
// when the text is not valid UTF-8: the caller then leaves it to the
// library's own handling of such text.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

namespace json_writer_detail {

inline void append_indent(std::string& out, int indent, int depth) {
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void append_string(std::string& out, const std::string& text, typename J::error_handler_t handler) {
  if (!append_json_string(out, text)) out += J(text).dump(-1, ' ', false, handler);
}

template <class J>
void append_value(std::string& out, const J& value, int indent, int depth, typename J::error_handler_t handler) {
  using value_t = nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object:
    case value_t::array: {
      const bool object = value.type() == value_t::object;
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      if (indent >= 0) out += '\n';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += indent < 0 ? "," : ",\n";
        if (indent >= 0) append_indent(out, indent, depth + 1);
        if (object) {
          append_string<J>(out, it.key(), handler);
          out += indent < 0 ? ":" : ": ";
        }
        append_value(out, it.value(), indent, depth + 1, handler);
      }
      if (indent >= 0) {
        out += '\n';
        append_indent(out, indent, depth);
      }
      out += object ? '}' : ']';
      return;
    }
    case value_t::string:
      return append_string<J>(out, value.template get_ref<const typename J::string_t&>(), handler);
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::null:
      out += "null";
      return;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      char digits[24];
      auto [end, ec] = value.type() == value_t::number_integer
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<int64_t>())
                           : std::to_chars(digits, digits + sizeof digits, value.template get<uint64_t>());
      out.append(digits, end);
      return;
    }
    default:
      // Floating point, binary and discarded values: the library's own form.
      out += value.dump(-1, ' ', false, handler);
      return;
  }
}

}  // namespace json_writer_detail

// What `value.dump(indent, ' ', false, handler)` returns, and throws what
// it throws.
template <class J>
std::string write_json(const J& value, int indent = -1,
                       typename J::error_handler_t handler = J::error_handler_t::replace) {
  std::string out;
  json_writer_detail::append_value(out, value, indent, 0, handler);
  return out;
}

}  // namespace support
