#include "knowledge/term_count.h"

#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace knowledge {
namespace {

// Two bytes of the term are compared at 16 positions at once and only
// positions where both agree are compared whole. The bytes are chosen to be
// rare: the lead byte of a multi-byte character is shared by thousands of
// characters, so a byte after it is used.
struct Probe {
  size_t first;
  size_t last;
};

Probe probe_positions(std::string_view term) {
  auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; };
  size_t first = 0;
  if (lead(term[0]) && term.size() > 1) first = 1;
  size_t last = term.size() - 1;
  if (last == first) first = 0;
  return {first, last};
}

uint64_t count_scalar(std::string_view text, std::string_view term, size_t from, size_t& next_allowed) {
  uint64_t count = 0;
  for (size_t pos = std::max(from, next_allowed); pos + term.size() <= text.size(); ++pos) {
    if (memcmp(text.data() + pos, term.data(), term.size()) == 0) {
      ++count;
      next_allowed = pos + term.size();
      pos = next_allowed - 1;
    }
  }
  return count;
}

}  // namespace

uint64_t count_occurrences(std::string_view text, std::string_view term) {
  const size_t n = term.size();
  if (n == 0 || n > text.size()) return 0;
  if (n == 1) return static_cast<uint64_t>(std::count(text.begin(), text.end(), term[0]));

  uint64_t count = 0;
  size_t next_allowed = 0;
  size_t block = 0;
#if defined(__SSE2__)
  const Probe probe = probe_positions(term);
  const __m128i want_first = _mm_set1_epi8(term[probe.first]);
  const __m128i want_last = _mm_set1_epi8(term[probe.last]);
  const char* data = text.data();
  for (; block + probe.last + 16 <= text.size(); block += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block + probe.first));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block + probe.last));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    while (mask) {
      size_t pos = block + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (pos < next_allowed || memcmp(data + pos, term.data(), n) != 0) continue;
      ++count;
      next_allowed = pos + n;
    }
  }
#endif
  return count + count_scalar(text, term, block, next_allowed);
}

}  // namespace knowledge
