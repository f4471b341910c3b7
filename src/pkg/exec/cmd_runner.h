#pragma once
// Tool runs of the App pipeline: the uniform result record `CmdRunResult` (with the error
// attachment that words failures for the App status and the output normalisation), the `CmdRunner`
// interface through which every child process is started (`PlainCmdRunner` is the default one), and
// the parsing of raw "--name=value" deploy flags.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "proc/process.h"

namespace pkg::exec {

// A run failure; carries the exit code when the process ran and exited non-zero.
class ProcessError : public base::Error {
 public:
  explicit ProcessError(std::string message, std::optional<int> exit_code = std::nullopt)
      : base::Error(std::move(message)), exit_code_(exit_code) {}
  explicit ProcessError(const base::Error& e, std::optional<int> exit_code = std::nullopt)
      : base::Error(e), exit_code_(exit_code) {}
  const std::optional<int>& exit_code() const noexcept { return exit_code_; }

 private:
  std::optional<int> exit_code_;
};

inline constexpr std::string_view kUsefulErrorMessageHint =
    "Error (see .status.usefulErrorMessage for details)";

struct CmdRunResult {
  std::string Stdout{};
  std::string Stderr{};
  int ExitCode = 0;  // -1 when the step failed without an exit code
  std::optional<base::Error> Error{};
  bool Finished = false;  // false while a long-running deploy is still streaming output

  // Marks the result finished and, when `err` is given, attaches it formatted with `format`
  // ("Templating dir: {}"): ExitCode becomes the process's exit code (a ProcessError with one) or
  // -1, and "exit status 1" is replaced by kUsefulErrorMessageHint.
  void attach_errorf(std::string_view format, const base::Error* err);
  void attach_errorf(std::string_view format, const base::Error& err) {
    attach_errorf(format, &err);
  }
  void attach_errorf(std::string_view format, const std::optional<base::Error>& err) {
    attach_errorf(format, err ? &*err : nullptr);
  }
  void attach_errorf(std::string_view format, const std::optional<ProcessError>& err) {
    attach_errorf(format, err ? static_cast<const base::Error*>(&*err) : nullptr);
  }

  // The error's text, or "" without an error.
  std::string error_str() const;
  // A copy with both outputs trimmed and every run of white space ending in a line break collapsed
  // to one line break.
  CmdRunResult with_friendly_yaml_strings() const;
  bool is_empty() const;
};

// An empty result with `err` attached with the format "{}".
CmdRunResult new_cmd_run_result_with_err(const base::Error& err);

// The same normalisation as with_friendly_yaml_strings, for one text.
std::string friendly_yaml_string(std::string_view text);

// Starts child processes. Returns no error on exit status 0; otherwise the process error
// ("exit status 2" with its exit code, "signal: killed", or the start error).
class CmdRunner {
 public:
  virtual ~CmdRunner() = default;
  virtual std::optional<ProcessError> run(const proc::Command& command) = 0;
  // As run, but stops early when `cancel` is requested: "Already canceled" without starting when it
  // already was, "Process was canceled" after killing the child.
  virtual std::optional<ProcessError> run_with_cancel(const proc::Command& command,
                                                      std::stop_token cancel) = 0;
};

class PlainCmdRunner : public CmdRunner {
 public:
  std::optional<ProcessError> run(const proc::Command& command) override;
  std::optional<ProcessError> run_with_cancel(const proc::Command& command,
                                              std::stop_token cancel) override;
};

std::shared_ptr<CmdRunner> new_plain_cmd_runner();

// Parses "--name=value" (lower-case words joined by single dashes, non-empty value); throws
// "Expected flag '%s' to be in '--name=val' format" otherwise. Returns the name with its dashes and
// the value.
std::pair<std::string, std::string> new_flag_from_string(std::string_view text);

// A set of flag names.
class FlagSet {
 public:
  FlagSet() = default;
  bool includes(std::string_view name) const { return names_.find(name) != names_.end(); }

 private:
  friend FlagSet new_flag_set(std::initializer_list<std::vector<std::string>> lists);
  std::set<std::string, std::less<>> names_;
};

FlagSet new_flag_set(std::initializer_list<std::vector<std::string>> lists);

}  // namespace pkg::exec
