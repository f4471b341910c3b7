#pragma once
// Small text rules shared by the package commands: the header-key rule used for `--column` names,
// short ages ("5s", "3m", "2h", "4d", "1y"), the line diff of status blocks, and the colouring rule
// of status and authoring texts.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace trisk::cmd::core {

// Lower-cases letters and digits, turns every other character into a blank, splits at blanks and
// joins the parts with "_"; an empty result is "_". "Package Name" and "package-name" give
// "package_name".
std::string header_key(std::string_view name);

// Whole seconds under a minute ("%ds"), minutes under an hour ("%dm"), hours under a day ("%dh"),
// days under 365 days ("%dd"), else years ("%dy").
std::string short_age(std::chrono::nanoseconds age);

enum class DiffKind { kCommon = 0, kOldOnly = 1, kNewOnly = 2 };

struct DiffLine {
  std::string text;
  DiffKind kind = DiffKind::kCommon;
  int left = -1;   // line number in the old text, -1 when absent
  int right = -1;  // line number in the new text, -1 when absent
};

// Line diff: common leading and trailing lines first, the middle through a
// longest-common-subsequence table, preferring old-only, then new-only lines when that keeps the
// subsequence length.
std::vector<DiffLine> diff_lines(const std::vector<std::string>& old_lines,
                                 const std::vector<std::string>& new_lines);

// Splits at "\n" (a text ending with a line break gives a last empty element, like Go's Split).
std::vector<std::string> split_lines(std::string_view text);

// Whether status and authoring texts are coloured: off for TERM=dumb or a non-terminal standard
// output; FORCE_COLOR=0 turns it off and 1, 2 or 3 on, overriding the rest.
bool color_enabled();

// SGR attribute codes used by these texts.
inline constexpr int kBold = 1;
inline constexpr int kFaint = 2;
inline constexpr int kRed = 31;

// The text wrapped in the attribute's select-graphic-rendition sequence and a reset, when
// `enabled`.
std::string colorize(std::string_view text, int attribute, bool enabled);

}  // namespace trisk::cmd::core
