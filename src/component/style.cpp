/*
 * Decides whether terminal escapes may be written and applies that decision to bold and underlined
 * text. The environment and standard output are examined once, the answer is cached, and one
 * shared styler built from it serves the free functions. A constant at the end forces this during
 * static initialisation, so later environment changes have no effect.
 */
#include "component/style.h"

#include <unistd.h>

#include "base/env.h"
#include "base/text.h"
#include "base/width.h"

namespace component {

namespace {

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equals_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool decide_styling(const std::function<std::optional<std::string>(const std::string&)>& get_env,
                    bool stdout_is_terminal) {
  // A variable that is present but empty counts as unset.
  auto non_empty = [&](const char* name) {
    auto v = get_env(name);
    return v && !v->empty();
  };
  if (non_empty("JEX_CLI_NO_COLOR") || non_empty("NO_COLOR")) return false;
  if (auto term = get_env("TERM"); term && equals_fold_ascii(*term, "dumb")) return false;
  return stdout_is_terminal;
}

bool is_tty_enabled() {
  // Initialising a function-local static runs once, even with several threads calling.
  static const bool enabled = decide_styling(
      [](const std::string& name) { return base::get_env(name); }, ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

std::string Style::bold(std::string_view text) const {
  if (!enabled_) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

std::string Style::underline(std::string_view text) const {
  if (!enabled_) return std::string(text);
  return "\x1b[4m" + std::string(text) + "\x1b[0m";
}

const Style& style() {
  static const Style instance(is_tty_enabled());
  return instance;
}

std::string bold(std::string_view text) { return style().bold(text); }
std::string underline(std::string_view text) { return style().underline(text); }

std::string rpad(std::string_view text, size_t width) {
  size_t count = 0;
  // decode_rune moves pos forward itself, so the loop has no increment. "日本" is six bytes but
  // counts as 2.
  for (size_t pos = 0; pos < text.size();) {
    base::decode_rune(text, pos);
    ++count;
  }
  std::string out(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string trim_right_space(std::string_view text) {
  return std::string(base::trim_right_space(text));
}

bool begins_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

namespace {
// The decision is made when the program starts, before any command runs.
[[maybe_unused]] const bool g_decided = (style(), true);
}  // namespace

}  // namespace component
