#pragma once
// A chunk text held in lower case for matching, with the few bytes that
// give the original back: most of a text has no case, so this costs far
// less than keeping both.
#include <string>
#include <string_view>

namespace knowledge {

class LoweredText {
 public:
  LoweredText() = default;
  // The same mapping as unicode_lower.
  explicit LoweredText(std::string_view original);

  std::string_view lowered() const { return lowered_; }
  // The few bytes that give the original back from the lowered text.
  std::string_view changes() const { return changes_; }
  std::string original() const { return original_of(lowered_, changes_); }
  // The original from a lowered text and its changes kept elsewhere.
  static std::string original_of(std::string_view lowered, std::string_view changes);
  size_t memory_bytes() const;

 private:
  // False, leaving nothing, for a text that is not all ASCII.
  bool lower_ascii(std::string_view original);

  std::string lowered_;
  // For each changed run, in order: the varints of the unchanged lowered
  // bytes before it, its lowered length and its original length, then its
  // original bytes.
  std::string changes_;
};

}  // namespace knowledge
