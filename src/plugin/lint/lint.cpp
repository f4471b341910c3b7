/*
 * Checks the names in a command tree against a vocabulary read from a YAML document.
 * new_command_tree_linter parses the document into terms, and the runner hands those terms and the
 * starting command to two rules in turn, one for command names and one for flag names. Each rule
 * steps from the starting command to its parent and returns findings keyed by use text, which
 * run() merges. output() prints what run() gathered, so run() has to come first.
 */
#include "plugin/lint/lint.h"

#include <algorithm>
#include <ostream>

#include "base/error.h"
#include "component/output_writer.h"
#include "yaml/yaml.h"

namespace plugin::lint {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// An absent or null key gives an empty list, and then each name checked against it is reported. A
// single item of the wrong type rejects the whole document.
std::vector<std::string> string_list(const nlohmann::json& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.contains(key) || doc[key].is_null()) return out;
  const auto& list = doc[key];
  if (!list.is_array()) throw base::errorf("{}: expected a list of strings", key);
  for (const auto& item : list) {
    if (!item.is_string()) throw base::errorf("{}: expected a list of strings", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

void append(Results& into, const Results& from) {
  for (const auto& [use, findings] : from) {
    auto& list = into[use];
    list.insert(list.end(), findings.begin(), findings.end());
  }
}

}  // namespace

OrvinTerms parse_terms(std::string_view document) {
  nlohmann::json doc = yaml::parse(document);
  if (doc.is_null()) return {};
  if (!doc.is_object()) throw base::Error("vocabulary document is not a mapping");
  OrvinTerms t;
  t.nouns = string_list(doc, "nouns");
  t.verbs = string_list(doc, "verbs");
  t.global_flags = string_list(doc, "global-flags");
  t.cmd_flags = string_list(doc, "command-flags");
  return t;
}

void MOXTerms::init(const LintConfig& config) {
  cmd_ = config.cmd ? config.cmd->parent() : nullptr;
  nouns_ = config.terms.nouns;
  verbs_ = config.terms.verbs;
}

Results MOXTerms::execute() {
  Results results;
  // The annotation on the root ends the name check for its children too. The flag rule does not
  // consult it.
  if (!cmd_ || cmd_->annotations.contains("no-lint")) return results;
  const std::string root_name = cmd_->name();
  if (!contains(nouns_, root_name)) {
    results[cmd_->use].push_back(
        fmt::format("unknown top-level term {}, expected standard noun", root_name));
  }
  for (const auto& child : cmd_->children()) {
    const std::string name = child->name();
    if (name == "lint" || name == "help") continue;
    if (!contains(nouns_, name) && !contains(verbs_, name)) {
      // Child findings are filed under the root's use text as well, since this rule looks no
      // deeper than direct children.
      results[cmd_->use].push_back(
          fmt::format("unknown subcommand term {}, expected standard term", name));
    }
  }
  return results;
}

void MOXFlags::init(const LintConfig& config) {
  cmd_ = config.cmd ? config.cmd->parent() : nullptr;
  cmd_flags_ = config.terms.cmd_flags;
  global_flags_ = config.terms.global_flags;
  // lint() adds to this member as it recurses, so a reused rule must start empty.
  results_.clear();
}

Results MOXFlags::execute() {
  if (cmd_) lint(*cmd_);
  return results_;
}

void MOXFlags::lint(cli::Command& cmd) {
  // Compares the whole use text, so a use with arguments after the word would still be checked.
  if (cmd.use == "lint") return;
  for (cli::Flag* f : cmd.flags().sorted()) {
    // A name that is also persistent is held against the global list further down instead.
    if (cmd.persistent_flags().lookup(f->name)) continue;
    if (f->annotations.contains("no-lint")) continue;
    if (!contains(cmd_flags_, f->name)) {
      results_[cmd.use].push_back(
          fmt::format("unexpected flag {}, expected standard flag", f->name));
    }
  }
  for (cli::Flag* f : cmd.persistent_flags().sorted()) {
    if (!contains(global_flags_, f->name)) {
      results_[cmd.use].push_back(
          fmt::format("unexpected global flag {}, expected standard flag", f->name));
    }
  }
  for (const auto& child : cmd.children()) {
    // A child with no flags ends the descent, so flags on the commands beneath it go unchecked.
    if (!child->flags().empty() || !child->persistent_flags().empty()) lint(*child);
  }
}

bool CommandTreeLintRunner::run() {
  MOXTerms terms;
  MOXFlags flags;
  for (TreeLint* rule : std::initializer_list<TreeLint*>{&terms, &flags}) {
    rule->init(config_);
    append(results_, rule->execute());
  }
  for (const auto& [use, findings] : results_) {
    if (!findings.empty()) return false;
  }
  return true;
}

void CommandTreeLintRunner::output(std::ostream& out) const {
  auto writer = component::new_output_writer_with_options(out, "table", {}, {"command", "lint"});
  for (const auto& [use, findings] : results_) {
    for (const auto& finding : findings) writer->add_row({use, finding});
  }
  writer->render();
  out << "---\n";
}

std::unique_ptr<CommandTreeLintRunner> new_command_tree_linter(cli::Command& cmd, std::ostream& err,
                                                               std::string_view document) {
  LintConfig config;
  config.cmd = &cmd;
  try {
    config.terms = parse_terms(document.empty() ? vocabulary_document() : document);
  } catch (const base::Error& e) {
    err << "Unmarshal: " << e.message() << '\n';
    throw;
  }
  return std::make_unique<CommandTreeLintRunner>(std::move(config));
}

}  // namespace plugin::lint
