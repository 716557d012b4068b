#pragma once
// Hints for ranges of a read-only file mapping that a search reads whole.
// The mapping is read page by page otherwise (MADV_RANDOM), so a range is
// first asked for from the file in large reads, then mapped in one call
// rather than a fault per page. Only hints: a kernel that refuses them
// leaves the pages to fault in as read.
#include <cstddef>

namespace knowledge {

// Starts reading the range's pages from the file, without waiting.
void read_ahead(const void* from, size_t length);
// Maps the range's pages, waiting for those still being read.
void map_in(const void* from, size_t length);

}  // namespace knowledge
