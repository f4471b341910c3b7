/*
 * Converts between nanosecond counts and duration text. Printing fills a small buffer from its end
 * towards the front, since digits come out lowest first, and the helpers pass the write index
 * along. Parsing consumes a string_view from the front, one number and unit at a time, and sums
 * the parts. Both directions work on an unsigned magnitude and apply the sign last, which lets
 * them handle the most negative 64-bit count.
 */
#include "base/duration.h"

#include <cstdint>
#include <tuple>
#include <utility>

#include "base/error.h"

namespace base {

namespace {

// Writes the fraction of v/10^prec backwards into buf ending at w, omitting trailing zeros (and the
// dot when the fraction is zero). Returns the new write index and v/10^prec.
std::pair<size_t, std::uint64_t> fmt_frac(char* buf, size_t w, std::uint64_t v, int prec) {
  // Latches at the first nonzero digit from the right, so trailing zeros vanish but inner ones
  // stay. With v = 1005 and prec = 3 it writes ".005" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmt_int(char* buf, size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of duration texts in errors: bytes outside printable ASCII as \x.. escapes.
std::string quote_bytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // A plain char may be signed; the unsigned value makes the range test and the table index
    // below work for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// One more than the largest int64 value: the magnitude of the smallest. parse_duration rules it
// out for positive results at the end.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Finding no digits is a success with x = 0, so the caller compares lengths to see whether any
// were read. On overflow it returns false and leaves s where it was.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits beyond the 64-bit range are consumed but ignored, since they only add precision. The
// value read is x / scale: "25" gives x = 25 and scale = 100.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unit_value(std::string_view u) {
  if (u == "ns") return 1;
  // Accepts both UTF-8 spellings of the micro prefix, U+00B5 and the Greek letter U+03BC, besides
  // plain "us".
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

std::string go_duration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  const bool neg = count < 0;
  // Negating in unsigned arithmetic avoids the signed overflow that the smallest int64 value would
  // cause.
  if (neg) u = ~u + 1;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backwards.
      buf[--w] = '\xB5';  // micro sign U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmt_frac(buf, w, u, prec);
    w = fmt_int(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 62500ms this writes ".5" and leaves u = 62 seconds; then 62 % 60 gives "2" and 62 / 60
    // gives "1m", making "1m2.5s".
    std::tie(w, u) = fmt_frac(buf, w, u, 9);
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::chrono::nanoseconds parse_duration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + quote_bytes(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) throw invalid();
    const size_t before = s.size();
    std::uint64_t v = 0;
    if (!leading_int(s, v)) throw invalid();
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      leading_fraction(s, f, scale);
      post = before_frac != s.size();
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) throw invalid();
    // The unit runs up to the next digit or dot, so a space becomes part of it: "1 s" has the unit
    // " s".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) throw Error("time: missing unit in duration " + quote_bytes(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unit_value(u);
    if (unit == 0) {
      throw Error("time: unknown unit " + quote_bytes(u) + " in duration " + quote_bytes(orig));
    }
    // Dividing first detects overflow before the product can wrap. For hours the limit is 2562047,
    // so "3000000h" is refused.
    if (v > kMaxMagnitude / unit) throw invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 1800000000000 ns, half an hour. The cast drops
      // anything below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) throw invalid();
    }
    d += v;
    if (d > kMaxMagnitude) throw invalid();
  }
  // A magnitude of exactly 2^63 is valid here and becomes the smallest int64 value.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) throw invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace base
