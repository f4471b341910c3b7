#pragma once
// Terminal styling and the small text operations of the help template. Whether styling is allowed
// is decided once per process: off when JEX_CLI_NO_COLOR or NO_COLOR is non-empty, when TERM is
// "dumb" (any case), or when standard output is not a terminal.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace component {

// The decision itself, for a given environment lookup and terminal state.
bool decide_styling(const std::function<std::optional<std::string>(const std::string&)>& get_env,
                    bool stdout_is_terminal);

// The process-wide decision (made on first use from the real environment and file descriptor 1).
bool is_tty_enabled();

// Styling with a fixed decision; `style()` is the process-wide one.
class Style {
 public:
  explicit Style(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  // "\x1b[1m" text "\x1b[0m" when enabled, the text unchanged otherwise.
  std::string bold(std::string_view text) const;
  // "\x1b[4m" text "\x1b[0m" when enabled, the text unchanged otherwise.
  std::string underline(std::string_view text) const;

 private:
  bool enabled_;
};

const Style& style();

// Process-wide styling.
std::string bold(std::string_view text);
std::string underline(std::string_view text);

// Left-justified, padded with blanks on the right to at least `width` characters (code points);
// never cut.
std::string rpad(std::string_view text, size_t width);
// Removes trailing Unicode white space (base::trim_right_space as a template operation).
std::string trim_right_space(std::string_view text);
bool begins_with(std::string_view text, std::string_view prefix);

}  // namespace component
