/*
 * Classifies runes by binary search in range tables, which must be sorted by `lo` and free of
 * overlaps for the check of a single range to suffice.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace base::unicode {

namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

#include "base/unicode_tables.inc"

template <size_t N>
bool in(const RuneRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  // The rune lies below the first range, so there is no earlier entry to step back to.
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return in(kPrintable, r);
}

bool is_zero_width(char32_t r) { return in(kZeroWidth, r); }

bool is_wide(char32_t r) { return in(kWide, r); }

}  // namespace base::unicode
