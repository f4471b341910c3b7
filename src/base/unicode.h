#pragma once
// Rune classes from the Unicode tables (internal to base).

namespace base::unicode {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_print(char32_t r);
// Non-spacing and enclosing marks, format characters, zero width space.
bool is_zero_width(char32_t r);
// East Asian Wide and Fullwidth.
bool is_wide(char32_t r);

}  // namespace base::unicode
