/*
 * Builds a lowered copy of a chunk text plus a compact change list from which the original can be
 * rebuilt. Pure ASCII text is lowered byte by byte; other text goes through the ICU UTF-8 case
 * map, whose coarse edits give the changed runs; when the case map cannot be used, the whole text
 * is recorded as one change. original_of walks the change list, copying the unchanged lowered
 * bytes and the saved original bytes of each run, then the lowered tail.
 */
#include "knowledge/lowered_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <cstdint>

#include "knowledge/query_terms.h"

namespace knowledge {
namespace {

void put_varint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last; 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t get_varint(std::string_view in, size_t& at) {
  uint64_t v = 0;
  int shift = 0;
  // Stops at the first byte without the high bit or at the input's end, leaving at just past what
  // it read.
  while (at < in.size()) {
    auto byte = static_cast<uint8_t>(in[at++]);
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
    shift += 7;
  }
  return v;
}

}  // namespace

bool LoweredText::lower_ascii(std::string_view original) {
  lowered_.resize(original.size());
  size_t done = 0;
  for (size_t i = 0; i < original.size();) {
    const auto c = static_cast<unsigned char>(original[i]);
    // Any non-ASCII byte abandons the fast path and clears the partial output, so the case map
    // starts from empty strings.
    if (c >= 0x80) {
      lowered_.clear();
      changes_.clear();
      return false;
    }
    if (c < 'A' || c > 'Z') {
      lowered_[i++] = static_cast<char>(c);
      continue;
    }
    // A run of capitals is one change, as the case map gives it.
    size_t end = i;
    while (end < original.size() && original[end] >= 'A' && original[end] <= 'Z') {
      lowered_[end] = static_cast<char>(original[end] - 'A' + 'a');
      ++end;
    }
    // Writes three varints, then the capitals: for "aBCd" the record is gap 1, lowered length 2,
    // original length 2, then "BC".
    put_varint(changes_, i - done);
    put_varint(changes_, end - i);
    put_varint(changes_, end - i);
    changes_.append(original.substr(i, end - i));
    done = i = end;
  }
  return true;
}

LoweredText::LoweredText(std::string_view original) {
  // Most chunks of most documents are ASCII: lowered without the case map.
  if (lower_ascii(original)) return;
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&lowered_);
  // The case map takes int32 lengths, so larger texts skip it and take the fallback below.
  if (original.size() < INT32_MAX)
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(original.data(), static_cast<int32_t>(original.size())), sink,
                              &edits, status);
  // The fallback records one change with gap 0 covering the whole text and saves the whole
  // original, so original() returns it intact whatever unicode_lower produced.
  if (original.size() >= INT32_MAX || U_FAILURE(status)) {
    // Unmappable: match against the text itself and keep it whole.
    lowered_ = unicode_lower(original);
    changes_.clear();
    put_varint(changes_, 0);
    put_varint(changes_, lowered_.size());
    put_varint(changes_, original.size());
    changes_.append(original);
    return;
  }
  size_t lowered_done = 0;
  auto it = edits.getCoarseChangesIterator();
  while (it.next(status)) {
    // Unchanged spans are skipped; their bytes become the gap before the next change.
    if (!it.hasChange()) continue;
    auto dest = static_cast<size_t>(it.destinationIndex());
    // Each gap is measured in lowered bytes from the end of the previous change.
    put_varint(changes_, dest - lowered_done);
    put_varint(changes_, static_cast<uint64_t>(it.newLength()));
    put_varint(changes_, static_cast<uint64_t>(it.oldLength()));
    changes_.append(original.substr(static_cast<size_t>(it.sourceIndex()), static_cast<size_t>(it.oldLength())));
    lowered_done = dest + static_cast<size_t>(it.newLength());
  }
  // Shrinking gives back the capacity left over from growing, which memory_bytes would otherwise
  // count.
  lowered_.shrink_to_fit();
  changes_.shrink_to_fit();
}

std::string LoweredText::original_of(std::string_view lowered, std::string_view changes) {
  std::string out;
  out.reserve(lowered.size());
  size_t at = 0, lowered_at = 0;
  while (at < changes.size()) {
    auto same = get_varint(changes, at);
    auto lowered_length = get_varint(changes, at);
    auto original_length = get_varint(changes, at);
    // Bounded: the changes may come from a file.
    out.append(lowered.substr(std::min<uint64_t>(lowered_at, lowered.size()), same));
    out.append(changes.substr(std::min(at, changes.size()), original_length));
    at += std::min<uint64_t>(original_length, changes.size() - std::min(at, changes.size()));
    // Also skips the change's lowered bytes, which are replaced by its original bytes.
    lowered_at += same + lowered_length;
  }
  out.append(lowered.substr(std::min<uint64_t>(lowered_at, lowered.size())));
  return out;
}

size_t LoweredText::memory_bytes() const {
  // Counts only capacities above 15 as heap storage, each with one extra byte for the terminator.
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  return heap(lowered_) + heap(changes_);
}

}  // namespace knowledge
