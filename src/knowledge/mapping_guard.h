#pragma once
// A read-only file mapping that another program may cut short. A read past
// the file's new end would end the process with SIGBUS; inside a guarded
// mapping the faulting page is replaced by a page of zeros instead and the
// mapping is marked damaged, so the reader finishes on harmless bytes (every
// decoder of a mapping is checked against any bytes) and then sees the mark.
// A SIGBUS anywhere else goes on to the handler that was there before.
#include <cstddef>
#include <optional>

namespace knowledge {

class MappingGuard {
 public:
  // Guards [start, start + length); none when every slot is taken, and the
  // mapping must then not be read.
  static std::optional<MappingGuard> guard(const void* start, size_t length);

  MappingGuard(MappingGuard&& other) noexcept;
  MappingGuard& operator=(MappingGuard&& other) noexcept;
  MappingGuard(const MappingGuard&) = delete;
  ~MappingGuard();

  // A read met a page past the file's end.
  bool damaged() const;

 private:
  explicit MappingGuard(int slot) : slot_(slot) {}
  void release();
  int slot_;
};

}  // namespace knowledge
