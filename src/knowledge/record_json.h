#pragma once
// Moving records to and from JSON along their member lists: the same list
// (record_fields.h) drives reading and writing, so the written order, the
// null rule and the defaults cannot drift apart.
//
// A member list calls, in written order:
//   v.required(key, member)   missing key or null fails
//   v.optional(key, member)   std::optional: missing or null read as none,
//                             written as null
//   v.defaulted(key, member)  missing keeps the record's default; null fails
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "support/serde_text.h"

namespace knowledge {

// Every record type names itself for "expected struct {}" and has
// visit_fields overloads for const and non-const records.
template <class R>
inline constexpr std::string_view kRecordName = R::kJsonName;

template <class R>
concept JsonRecord = requires { kRecordName<R>; };

class RecordReader {
 public:
  explicit RecordReader(const support::Json& object) : object_(object) {}

  template <class T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    const support::Json* v = find(key);
    if (!v) {
      error_ = support::missing_field(key);
      return;
    }
    read(*v, out);
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    const support::Json* v = find(key);
    if (!v || v->is_null()) {
      out.reset();
      return;
    }
    T value{};
    read(*v, value);
    out = std::move(value);
  }

  template <class T>
  void defaulted(std::string_view key, T& out) {
    if (error_) return;
    if (const support::Json* v = find(key)) read(*v, out);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const support::Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  void read(const support::Json& v, std::string& out) {
    if (!v.is_string()) return set_error(support::invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
  }

  void read(const support::Json& v, uint64_t& out) { read_unsigned(v, out, "u64"); }
  void read(const support::Json& v, uint32_t& out) { read_unsigned(v, out, "u32"); }

  template <class U>
  void read_unsigned(const support::Json& v, U& out, std::string_view width) {
    // Fractions, exponents and numbers past 64 bits arrive as floats.
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > std::numeric_limits<U>::max()) return set_error(support::invalid_value(v, width));
      out = static_cast<U>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max())
        return set_error(support::invalid_value(v, width));
      out = static_cast<U>(n);
    } else {
      set_error(support::invalid_type(v, width));
    }
  }

  void read(const support::Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return set_error(support::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      std::string s;
      read(e, s);
      if (error_) return;
      out.push_back(std::move(s));
    }
  }

  template <JsonRecord R>
  void read(const support::Json& v, std::vector<R>& out);

  void set_error(std::string text) { error_ = std::move(text); }

  const support::Json& object_;
  std::optional<std::string> error_;
};

class RecordWriter {
 public:
  template <class T>
  void required(std::string_view key, const T& value) {
    object_[std::string(key)] = to_json(value);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    object_[std::string(key)] = value ? to_json(*value) : support::Json(nullptr);
  }
  template <class T>
  void defaulted(std::string_view key, const T& value) {
    required(key, value);
  }

  support::Json take() { return std::move(object_); }

 private:
  static support::Json to_json(const std::string& s) { return s; }
  static support::Json to_json(uint64_t n) { return n; }
  static support::Json to_json(uint32_t n) { return n; }
  static support::Json to_json(const std::vector<std::string>& list) {
    support::Json out = support::Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
  }
  template <JsonRecord R>
  static support::Json to_json(const std::vector<R>& list);

  support::Json object_ = support::Json::object();
};

// A record as a JSON object with every member in written order.
template <JsonRecord R>
support::Json record_to_json(const R& record) {
  RecordWriter w;
  visit_fields(w, record);
  return w.take();
}

// A record from a JSON object; the error is the reader's description.
template <JsonRecord R>
support::Result<R> record_from_json(const support::Json& value) {
  if (!value.is_object()) return support::fail(support::invalid_type(value, "struct " + std::string(kRecordName<R>)));
  R record{};
  RecordReader r(value);
  visit_fields(r, record);
  if (r.error()) return support::fail(*r.error());
  return record;
}

template <JsonRecord R>
support::Result<std::vector<R>> records_from_json(const support::Json& value) {
  if (!value.is_array()) return support::fail(support::invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (const auto& e : value) out.push_back(TRY(record_from_json<R>(e)));
  return out;
}

template <JsonRecord R>
void RecordReader::read(const support::Json& v, std::vector<R>& out) {
  auto list = records_from_json<R>(v);
  if (!list) return set_error(std::move(list.error()));
  out = std::move(*list);
}

template <JsonRecord R>
support::Json RecordWriter::to_json(const std::vector<R>& list) {
  support::Json out = support::Json::array();
  for (const auto& r : list) out.push_back(record_to_json(r));
  return out;
}

}  // namespace knowledge
