/*
 * Passes madvise hints for a byte range, first rounding its start down to a page boundary as
 * madvise requires; the call's result is ignored.
 */
#include "knowledge/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace knowledge {
namespace {

void advise(const void* from, size_t length, int advice) {
  if (length == 0) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The page size is a power of two, so clearing the low bits rounds the start down; the end needs
  // no rounding.
  const auto start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(from) + length;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, advice);
}

}  // namespace

void read_ahead(const void* from, size_t length) { advise(from, length, MADV_WILLNEED); }

void map_in(const void* from, size_t length) { advise(from, length, MADV_POPULATE_READ); }

}  // namespace knowledge
