#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace zel_server {

// The last lines a harness printed during one ready wait, oldest first.
class RecentOutput {
 public:
  static constexpr size_t kCapacity = 12;

  void push(std::string entry);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::deque<std::string>& entries() const { return entries_; }
  // The entries joined by line feeds.
  std::string text() const;

 private:
  std::deque<std::string> entries_;
};

// Appends "[<ring label>] <line>", with the line hidden when it may hold a
// credential; the oldest entry goes when the ring is full.
void remember_output_line(RecentOutput& ring, std::string_view ring_label, std::string_view line);

}  // namespace zel_server
