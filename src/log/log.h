#pragma once
// The runtime log: leveled lines with a type indicator ("[i] ", "[!] ", "[x] ", "[ok] ") written to
// standard error (plain "OUTPUT" lines to standard output), with attached key/value pairs rendered
// as `key=<compact JSON>`, and copies to a log file and an audit file.
//
//   logging::default_logger().with_name("fetch").info("ready", {"count", 3});
//   // -> "[i] [fetch] ready count=3\n" on standard error
//
// The verbosity threshold comes from JEX_CLI_LOG_LEVEL (default 3) and is shared by a logger and
// every logger derived from it. One process-wide `Writer` decides where lines go. Logging never
// throws to the caller: malformed key/value lists become a "WARN" line; file errors end the process
// (status 1).

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace logging {

// The kinds of line and their indicators.
enum class LineType { Info, Warn, Error, Success, Output };

// "INFO", "WARN", "ERROR", "SUCCESS", "OUTPUT".
std::string_view line_type_name(LineType type);
// "[i] ", "[!] ", "[x] ", "[ok] ", "" (OUTPUT has none).
std::string_view line_type_indicator(LineType type);

// One entry of a key/value list: keys are expected to be strings, values anything that has a JSON
// form. The key "msg" takes a string, the key "error" an error.
using Value = base::Value;
using KeyValues = std::vector<Value>;

// Turns a key/value list into the line body: "[prefix] " when the prefix is non-empty, the "msg"
// value, ": " and the "error" value's text, then " key=<compact JSON>" for each other key in
// first-seen order (a repeated key keeps its first position and takes the latest value); ends with
// exactly one line break. Throws base::Error with the warning text on a malformed list.
std::string flatten(std::string_view prefix, const KeyValues& key_values);

// The line header: local RFC 3339 time with zone offset ("2026-04-03T15:04:05+02:00", "...Z" in
// UTC) and a blank; with a caller, "[file.cpp:12] " follows.
std::string format_header(std::chrono::system_clock::time_point now,
                          const std::optional<std::pair<std::string, int>>& caller);

// Parses a JEX_CLI_LOG_LEVEL value: an unsigned decimal of at most 32 bits. Values above the
// largest 32-bit signed integer are held at that maximum. Nothing when the text does not parse.
std::optional<std::int32_t> parse_threshold(std::string_view text);

// The threshold at start-up from JEX_CLI_LOG_LEVEL: unset or empty gives 3; a bad value writes
// "invalid value %q for %s\n" to `err` and gives 3.
std::int32_t threshold_from_env(std::ostream& err);

inline constexpr std::int32_t kDefaultThreshold = 3;
inline constexpr const char* kLogLevelEnv = "JEX_CLI_LOG_LEVEL";

// A format string that also records where the logging call was made (for `show_caller`).
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, fmt::format_string<Args...>>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

class Logger {
 public:
  // A logger with no threshold (always enabled) at level 0.
  Logger() = default;
  explicit Logger(std::shared_ptr<std::int32_t> threshold, std::int32_t level = 0)
      : threshold_(std::move(threshold)), level_(level) {}

  // Derived loggers: copies sharing the threshold; this logger is unchanged.
  Logger clone() const { return *this; }
  Logger clone_with_level(std::int32_t level) const;
  Logger v(std::int32_t level) const { return clone_with_level(level); }
  // The depth is carried along for wrappers; the caller shown with `show_caller` is the location
  // handed to the logging operation (by default its call site), which a wrapper can forward.
  Logger with_call_depth(int depth) const;
  Logger with_name(std::string_view name) const;
  Logger with_values(const KeyValues& key_values) const;
  // Adds "[file:line] " after the time stamp (nothing in the program turns this on).
  Logger with_show_caller(bool show) const;

  // Whether lines reach the terminal: no threshold, or threshold >= level.
  bool enabled() const;

  void error(const base::Error& err, std::string_view message, const KeyValues& key_values = {},
             std::source_location loc = std::source_location::current()) const;
  // Logs at type "ERROR" and ends the process with status 1.
  [[noreturn]] void fatal(const base::Error& err, std::string_view message,
                          const KeyValues& key_values = {},
                          std::source_location loc = std::source_location::current()) const;
  void info(std::string_view message, const KeyValues& key_values = {},
            std::source_location loc = std::source_location::current()) const;
  void success(std::string_view message, const KeyValues& key_values = {},
               std::source_location loc = std::source_location::current()) const;
  void warning(std::string_view message, const KeyValues& key_values = {},
               std::source_location loc = std::source_location::current()) const;

  template <typename... Args>
  void errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    print(fmt::format(f.format, std::forward<Args>(args)...), nullptr, LineType::Error, {},
          f.location);
  }
  template <typename... Args>
  void infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    print(fmt::format(f.format, std::forward<Args>(args)...), nullptr, LineType::Info, {},
          f.location);
  }
  template <typename... Args>
  void outputf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    print(fmt::format(f.format, std::forward<Args>(args)...), nullptr, LineType::Output, {},
          f.location);
  }
  template <typename... Args>
  void successf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    print(fmt::format(f.format, std::forward<Args>(args)...), nullptr, LineType::Success, {},
          f.location);
  }
  template <typename... Args>
  void warningf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    print(fmt::format(f.format, std::forward<Args>(args)...), nullptr, LineType::Warn, {},
          f.location);
  }

  // The one path every line takes: indicator + message, the key/value list (logger values, given
  // values, "msg", "error"), header, flattened body, then the process-wide writer.
  void print(std::string_view message, const base::Error* err, LineType type,
             const KeyValues& key_values = {},
             std::source_location loc = std::source_location::current()) const;

  // Replaces the shared threshold reference (nullptr: always enabled).
  void set_threshold(std::shared_ptr<std::int32_t> threshold) { threshold_ = std::move(threshold); }

  std::int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }
  const KeyValues& values() const { return values_; }
  int call_depth() const { return call_depth_; }
  const std::shared_ptr<std::int32_t>& threshold() const { return threshold_; }
  bool show_caller() const { return show_caller_; }

 private:
  std::shared_ptr<std::int32_t> threshold_;
  std::int32_t level_ = 0;
  std::string prefix_;
  KeyValues values_;
  int call_depth_ = 0;
  bool show_caller_ = false;
};

// The process-wide destination of log lines.
class Writer {
 public:
  // Suppresses terminal output (files still get their copies).
  void quiet_mode(bool quiet) { quiet_ = quiet; }
  // Appends every line below level 9 to this file ("" turns it off).
  void set_audit_log(std::string path) { audit_file_ = std::move(path); }
  // Appends every line up to the file verbosity limit to this file ("" turns it off).
  void set_file(std::string path) { log_file_ = std::move(path); }
  // nullptr restores the process's own stream. The stream must outlive its use.
  void set_stderr(std::ostream* stream) { stderr_ = stream; }
  void set_stdout(std::ostream* stream) { stdout_ = stream; }
  // Raises the process-wide file verbosity limit (initially 4) to `v` when larger; never lowers it.
  void set_verbosity(std::int32_t v);
  // Puts the header in front of terminal lines other than "OUTPUT".
  void show_timestamp(bool show) { show_timestamp_ = show; }

  // Writes one line to the files and the terminal; returns the length of the terminal text. File
  // errors end the process with status 1 after a message on standard error.
  size_t write(std::string_view header, std::string_view line, bool enabled, std::int32_t level,
               LineType type);

  std::ostream& out() const;
  std::ostream& err() const;
  std::int32_t verbosity() const { return verbosity_; }

 private:
  std::string log_file_;
  std::int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_file_;
  bool show_timestamp_ = false;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

// The process-wide file verbosity limit (initially 4).
std::int32_t file_verbosity_limit();

// The default logger (threshold from JEX_CLI_LOG_LEVEL, level 0) and the writer, created on first
// use; the process entry touches both before building the command tree.
Logger& default_logger();
Writer& writer();

// Logs through the default logger at type "ERROR" and ends the process with status 1.
[[noreturn]] void fatal(const base::Error& err, std::string_view message,
                        const KeyValues& key_values = {},
                        std::source_location loc = std::source_location::current());

}  // namespace logging
