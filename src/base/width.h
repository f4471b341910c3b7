#pragma once
// Terminal display width of UTF-8 text (East Asian wide and fullwidth characters take two columns,
// combining marks and control characters none), a word wrapper, and UTF-8 decoding helpers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one rune at `pos` and advances `pos` past it. An invalid or truncated sequence gives
// kReplacementChar and advances by one byte.
char32_t decode_rune(std::string_view s, size_t& pos);
// Whether the rune at `pos` is well formed (so a decoded U+FFFD can be told from an invalid byte).
bool valid_rune_at(std::string_view s, size_t pos);
bool valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t r);

// Columns a rune occupies: 0, 1 or 2.
int rune_width(char32_t r);
size_t display_width(std::string_view utf8);

// Breaks `text` at blanks so that each line holds at most `width` columns, unless a single word is
// longer. Existing line breaks are kept. Lines are joined with "\n", without a trailing one.
std::string wrap_words(std::string_view text, size_t width);

}  // namespace base
