/*
 * Turns the outcome of a child process into the optional ProcessError that callers check, and
 * folds such an error into a CmdRunResult's exit code and message. PlainCmdRunner catches the
 * errors that proc::run throws and returns them, so a failed start and a non-zero exit reach the
 * caller by the same route. The flag parser, by contrast, reports bad input by throwing. Text
 * normalisation and flag parsing share no state with the runner.
 */
#include "pkg/exec/cmd_runner.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace pkg::exec {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White space as line-collapsing sees it (no vertical tab).
bool is_run_space(char c) { return c != '\v' && is_space(c); }

// The signal is tested before the exit code is used, so a killed process gives an error without a
// code, which attach_errorf then records as -1.
std::optional<ProcessError> error_of(const proc::ExitState& state) {
  if (state.success()) return std::nullopt;
  if (state.signal != 0) return ProcessError(state.string());
  return ProcessError(state.string(), state.exit_code);
}

}  // namespace

void CmdRunResult::attach_errorf(std::string_view format, const base::Error* err) {
  Finished = true;
  if (err == nullptr) return;
  ExitCode = -1;
  // The cast looks at the dynamic type, so a ProcessError passed as a plain base::Error reference
  // still yields its code.
  if (auto* process = dynamic_cast<const ProcessError*>(err); process && process->exit_code()) {
    ExitCode = *process->exit_code();
  }
  // The whole message must match, so "exit status 12" keeps its own text.
  if (err->message() == "exit status 1") {
    Error =
        base::wrap(base::Error(std::string(kUsefulErrorMessageHint), *err), fmt::runtime(format));
  } else {
    Error = base::wrap(*err, fmt::runtime(format));
  }
}

std::string CmdRunResult::error_str() const { return Error ? Error->message() : std::string(); }

std::string friendly_yaml_string(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_run_space(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    // For "a  \n\n  b" the run spans indices 1 to 6 and the last break is at 4, so the result is
    // "a\n  b".
    size_t last_newline = std::string_view::npos;
    while (j < text.size() && is_run_space(text[j])) {
      if (text[j] == '\n') last_newline = j;
      ++j;
    }
    if (last_newline == std::string_view::npos) {
      // Without a line break the run is copied as it is, so double blanks inside a line survive.
      out.append(text.substr(i, j - i));
    } else {
      // The run up to its last line break becomes one line break; blanks after it (indentation of
      // the next line) stay.
      out.push_back('\n');
      out.append(text.substr(last_newline + 1, j - last_newline - 1));
    }
    i = j;
  }
  return out;
}

CmdRunResult CmdRunResult::with_friendly_yaml_strings() const {
  CmdRunResult copy = *this;
  copy.Stdout = friendly_yaml_string(Stdout);
  copy.Stderr = friendly_yaml_string(Stderr);
  return copy;
}

bool CmdRunResult::is_empty() const {
  return Stdout.empty() && Stderr.empty() && ExitCode == 0 && !Error && !Finished;
}

CmdRunResult new_cmd_run_result_with_err(const base::Error& err) {
  CmdRunResult result;
  result.attach_errorf("{}", err);
  return result;
}

std::optional<ProcessError> PlainCmdRunner::run(const proc::Command& command) {
  try {
    return error_of(proc::run(command));
  } catch (const ProcessError& e) {
    // This handler must precede the base::Error one: ProcessError derives from it, and the later
    // handler would drop the exit code.
    return e;
  } catch (const base::Error& e) {
    return ProcessError(e);
  }
}

std::optional<ProcessError> PlainCmdRunner::run_with_cancel(const proc::Command& command,
                                                            std::stop_token cancel) {
  if (cancel.stop_requested()) return ProcessError("Already canceled");
  proc::ExitState state;
  try {
    state = proc::run(command, cancel);
  } catch (const ProcessError& e) {
    return e;
  } catch (const base::Error& e) {
    return ProcessError(e);
  }
  // A failed kill is reported ahead of the cancellation, and both ahead of the child's own exit
  // state.
  if (!state.kill_error.empty()) return ProcessError("Killing process: " + state.kill_error);
  if (state.canceled) return ProcessError("Process was canceled");
  return error_of(state);
}

std::shared_ptr<CmdRunner> new_plain_cmd_runner() { return std::make_shared<PlainCmdRunner>(); }

std::pair<std::string, std::string> new_flag_from_string(std::string_view text) {
  auto fail = [&] { return base::errorf("Expected flag '{}' to be in '--name=val' format", text); };
  if (text.size() < 2 || text.substr(0, 2) != "--") throw fail();
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) throw fail();
  // The text starts with "--", so eq is at least 2 and the length cannot wrap below zero.
  std::string_view words = text.substr(2, eq - 2);
  std::string_view value = text.substr(eq + 1);
  if (value.empty() || value.find('\n') != std::string_view::npos) throw fail();
  // Lower-case words joined by single dashes.
  bool expect_letter = true;
  for (char c : words) {
    if (c >= 'a' && c <= 'z') {
      expect_letter = false;
    } else if (c == '-' && !expect_letter) {
      expect_letter = true;
    } else {
      throw fail();
    }
  }
  // Still expecting a letter means the name was empty or ended in a dash, as in "--=5" or
  // "--app-=5".
  if (expect_letter) throw fail();
  return {std::string(text.substr(0, eq)), std::string(value)};
}

FlagSet new_flag_set(std::initializer_list<std::vector<std::string>> lists) {
  FlagSet set;
  for (const auto& list : lists) set.names_.insert(list.begin(), list.end());
  return set;
}

}  // namespace pkg::exec
