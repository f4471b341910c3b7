/*
 * Decodes and encodes UTF-8, measures text in terminal columns and wraps it at blanks. Decoding
 * goes through one strict sequence check, and its callers differ in how they treat failure:
 * decode_rune substitutes the replacement character, while the validators return false.
 * display_width sums rune widths, and the wrapper measures words with it.
 */
#include "base/width.h"

#include <algorithm>

#include "base/unicode.h"

namespace base {

namespace {

// Length of the well-formed sequence at `pos`, or 0.
size_t sequence_length(std::string_view s, size_t pos, char32_t* out) {
  // There is no bounds check here, so `pos` must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. `min` is the
  // smallest rune that needs `n` bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), runes past the Unicode limit and
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return n;
}

}  // namespace

char32_t decode_rune(std::string_view s, size_t& pos) {
  char32_t r = 0;
  const size_t n = sequence_length(s, pos, &r);
  if (n == 0) {
    // Skipping a single byte lets decoding resume at a valid sequence that follows directly.
    ++pos;
    return kReplacementChar;
  }
  pos += n;
  return r;
}

bool valid_rune_at(std::string_view s, size_t pos) {
  char32_t r;
  return pos < s.size() && sequence_length(s, pos, &r) != 0;
}

bool valid_utf8(std::string_view s) {
  size_t pos = 0;
  char32_t r;
  while (pos < s.size()) {
    const size_t n = sequence_length(s, pos, &r);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int rune_width(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x300) return 1;  // Latin and friends, before the first combining mark
  // Tested before the wide table, so a rune found in both takes no column.
  if (unicode::is_zero_width(r)) return 0;
  if (unicode::is_wide(r)) return 2;
  return 1;
}

size_t display_width(std::string_view utf8) {
  size_t width = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b >= 0x20 && b < 0x7F) {  // fast path for ASCII text
      ++width;
      ++pos;
      continue;
    }
    width += static_cast<size_t>(rune_width(decode_rune(utf8, pos)));
  }
  return width;
}

namespace {

void wrap_line(std::string_view line, size_t width, std::string& out) {
  std::string current;
  size_t current_width = 0;
  size_t i = 0;
  bool first_line = true;
  auto flush = [&] {
    if (!first_line) out += '\n';
    out += current;
    first_line = false;
    current.clear();
    current_width = 0;
  };
  bool any_word = false;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    const std::string_view word = line.substr(i, j - i);
    const size_t w = display_width(word);
    // The 1 is the joining blank: "the quick" takes 9 columns, and adding "brown" would make 15,
    // too many for a width of 10. An empty line is not flushed, so an overlong word gets a line to
    // itself without a blank one before it.
    if (current_width > 0 && current_width + 1 + w > width) flush();
    if (current_width > 0) {
      current += ' ';
      ++current_width;
    }
    current += word;
    current_width += w;
    any_word = true;
    i = j;
  }
  if (any_word || first_line) flush();
}

}  // namespace

std::string wrap_words(std::string_view text, size_t width) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    wrap_line(line, width, out);
    // Leaving before the newline is added keeps breaks between lines only.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace base
