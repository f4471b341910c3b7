#pragma once
// The command-tree linter: holds the plugin's command names against the host's standard nouns and
// verbs, and its flag names against the standard global (persistent) and command (local) flags.
// Commands and local flags annotated "no-lint" are skipped.

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace plugin::lint {

// The host's shared vocabulary.
struct OrvinTerms {
  std::vector<std::string> nouns;         // "nouns"
  std::vector<std::string> verbs;         // "verbs"
  std::vector<std::string> global_flags;  // "global-flags"
  std::vector<std::string> cmd_flags;     // "command-flags"
};

// The vocabulary document stored in the program.
std::string_view vocabulary_document();
// Parses a vocabulary document; throws base::Error.
OrvinTerms parse_terms(std::string_view document);

// Findings by a command's full use text, in the order found.
using Results = std::map<std::string, std::vector<std::string>>;

struct LintConfig {
  OrvinTerms terms;
  cli::Command* cmd = nullptr;  // the command the linter was created on (`lint`)
};

class TreeLint {
 public:
  virtual ~TreeLint() = default;
  virtual void init(const LintConfig& config) = 0;
  virtual Results execute() = 0;
};

// Command names: the root must be a noun, its direct children nouns or verbs.
class MOXTerms : public TreeLint {
 public:
  void init(const LintConfig& config) override;
  Results execute() override;

 private:
  cli::Command* cmd_ = nullptr;
  std::vector<std::string> nouns_;
  std::vector<std::string> verbs_;
};

// Flag names, recursively over commands that have flags.
class MOXFlags : public TreeLint {
 public:
  void init(const LintConfig& config) override;
  Results execute() override;

 private:
  void lint(cli::Command& cmd);

  cli::Command* cmd_ = nullptr;
  std::vector<std::string> cmd_flags_;
  std::vector<std::string> global_flags_;
  Results results_;
};

class CommandTreeLintRunner {
 public:
  explicit CommandTreeLintRunner(LintConfig config) : config_(std::move(config)) {}
  // Runs every rule and merges the findings; true when there are none.
  bool run();
  // The findings as a COMMAND/LINT table, then "---".
  void output(std::ostream& out) const;
  const Results& results() const { return results_; }

 private:
  Results results_;
  LintConfig config_;
};

// Parses the stored vocabulary; on failure prints "Unmarshal: <error>" on `err` and rethrows.
std::unique_ptr<CommandTreeLintRunner> new_command_tree_linter(cli::Command& cmd, std::ostream& err,
                                                               std::string_view document = {});

}  // namespace plugin::lint
