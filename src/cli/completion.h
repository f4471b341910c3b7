#pragma once
// Shell completion: the scripts for bash, zsh and fish that the `completion` command prints, and
// the dynamic entry point they call (`<program> __complete <words...> <word being typed>`), which
// prints one candidate per line ("value" or "value\tdescription") and a last line ":<directive>".

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// The scripts, registered for the program `program_name` (the command word typed in the shell).
// The script runs that program (as typed) with the dynamic entry point. `with_descriptions`
// selects `__complete` (descriptions shown where the shell can) or `__completeNoDesc`.
std::string gen_bash_completion(std::string_view program_name, bool with_descriptions);
std::string gen_zsh_completion(std::string_view program_name, bool with_descriptions);
std::string gen_fish_completion(std::string_view program_name, bool with_descriptions);

// The `completion` command: one child per shell (bash, zsh, fish) printing the script for
// `program`, with `--no-descriptions`. `command_line` is how users run the command's root, for the
// help texts ("jex package" when a host program runs this tree).
CommandPtr new_completion_cmd(std::string_view program, std::string_view command_line, bool hidden,
                              bool no_descriptions_default);

// Building blocks of completion functions (a command's `valid_args_function`, a flag's
// `register_flag_completion`).
// The `values` that start with `prefix`, in their order, and no file names.
Completions matching(const std::vector<std::string>& values, std::string_view prefix);
// A value from a fixed list ("strict", "warn", "ignore").
CompletionFunc fixed_values(std::vector<std::string> values);
// A path: no candidates of the program's own, and the shell completes file names.
CompletionFunc file_names();
// Nothing to offer, and no file names either.
CompletionFunc no_candidates();

// Computes the completions for `args` (the words after the program, the last being the word
// being typed, possibly empty) against the tree of `root`.
Completions complete(Command& root, const Args& args, bool with_descriptions);

}  // namespace cli
