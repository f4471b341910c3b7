/*
 * Pure text helpers plus one check of the terminal environment, each callable by itself and
 * without shared state. The line diff is the largest: it strips equal lines from both ends, fills
 * a table for what is left and walks that table forward to emit lines in order. Colouring takes
 * its on/off decision as an argument, so callers can ask `color_enabled` once and pass the answer
 * on.
 */
#include "trisk/cmd/core/text_util.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/env.h"

namespace trisk::cmd::core {

std::string header_key(std::string_view name) {
  std::string out;
  bool pending_sep = false;
  for (unsigned char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      // A separator is only remembered here and written before the next letter or digit, so
      // leading and trailing ones vanish and runs collapse: "--a  b-" gives "a_b".
      pending_sep = !out.empty();
      continue;
    }
    if (pending_sep) out += '_';
    pending_sep = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out.empty() ? "_" : out;
}

std::string short_age(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // The cast and the divisions drop the remainder, so 119 seconds is "1m" and 7199 seconds is
  // "1h". A negative age takes the first branch and prints as negative seconds.
  auto secs = duration_cast<seconds>(age).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h", secs / 3600);
  if (secs < 365LL * 86400) return fmt::format("{}d", secs / 86400);
  return fmt::format("{}y", secs / (365LL * 86400));
}

// The result has at least one element: "" gives one empty string, and "a\n" gives "a" and "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<DiffLine> diff_lines(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  std::vector<DiffLine> out;
  size_t n = a.size(), m = b.size();
  size_t pre = 0;
  while (pre < n && pre < m && a[pre] == b[pre]) ++pre;
  // The suffix is limited to what the prefix left over, so no line is counted twice. For {x}
  // against {x, x} the prefix takes one line and the suffix none.
  size_t suf = 0;
  while (suf < n - pre && suf < m - pre && a[n - 1 - suf] == b[m - 1 - suf]) ++suf;

  for (size_t i = 0; i < pre; ++i) {
    out.push_back({a[i], DiffKind::kCommon, static_cast<int>(i), static_cast<int>(i)});
  }
  // LCS table over the middle: lcs[i][j] is the subsequence length of a[i..] and b[j..].
  size_t an = n - pre - suf, bm = m - pre - suf;
  // The extra row and column stay 0 and stand for an exhausted side, which lets the fill read `i +
  // 1` and `j + 1` without bounds checks.
  std::vector<std::vector<int>> lcs(an + 1, std::vector<int>(bm + 1, 0));
  for (size_t i = an; i-- > 0;) {
    for (size_t j = bm; j-- > 0;) {
      lcs[i][j] =
          a[pre + i] == b[pre + j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < an || j < bm) {
    // An equal count below means the old line can be dropped without shortening the common
    // subsequence. With {y} against {z} all counts are 0, so y comes out as old-only before z as
    // new-only.
    if (i < an && (j == bm || lcs[i + 1][j] == lcs[i][j])) {
      out.push_back({a[pre + i], DiffKind::kOldOnly, static_cast<int>(pre + i), -1});
      ++i;
    } else if (j < bm && (i == an || lcs[i][j + 1] == lcs[i][j])) {
      out.push_back({b[pre + j], DiffKind::kNewOnly, -1, static_cast<int>(pre + j)});
      ++j;
    } else {
      // Reached only when skipping either line would lower the count, which happens only where
      // both lines are equal, so the text can come from either side.
      out.push_back(
          {a[pre + i], DiffKind::kCommon, static_cast<int>(pre + i), static_cast<int>(pre + j)});
      ++i;
      ++j;
    }
  }
  for (size_t k = 0; k < suf; ++k) {
    out.push_back({a[n - suf + k], DiffKind::kCommon, static_cast<int>(n - suf + k),
                   static_cast<int>(m - suf + k)});
  }
  return out;
}

bool color_enabled() {
  bool on = true;
  if (base::get_env("TERM").value_or("") == "dumb" || !isatty(STDOUT_FILENO)) on = false;
  auto force = base::get_env("FORCE_COLOR");
  // Checked last so that it overrides the terminal test; a value other than 0 to 3 leaves that
  // result unchanged.
  if (force) {
    if (*force == "0") on = false;
    if (*force == "1" || *force == "2" || *force == "3") on = true;
  }
  return on;
}

std::string colorize(std::string_view text, int attribute, bool enabled) {
  if (!enabled) return std::string(text);
  // The closing reset clears all attributes, so colouring a part of an already coloured text also
  // ends the outer colour there.
  return fmt::format("\x1b[{}m{}\x1b[0m", attribute, text);
}

}  // namespace trisk::cmd::core
