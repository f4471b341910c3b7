/*
 * Tests the linter from vocabulary parsing to the printed table. The first test pins the stored
 * vocabulary; the next ones build small command trees, create a linter on their `lint` command and
 * compare the findings as flat text. The last one feeds in broken documents and checks both the
 * exception and the text written to the error stream.
 */
#include "plugin/lint/lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/error.h"

namespace plugin::lint {
namespace {

bool has(const std::vector<std::string>& list, const char* word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

TEST(Vocabulary, StoredDocumentHoldsTheTreeWords) {
  EXPECT_TRUE(vocabulary_document().starts_with("---\n"));
  OrvinTerms t = parse_terms(vocabulary_document());
  // Exact sizes catch an entry lost or added, while the word lists below only sample the contents.
  // A vocabulary change must update these counts.
  EXPECT_EQ(t.nouns.size(), 122u);
  EXPECT_EQ(t.verbs.size(), 46u);
  EXPECT_EQ(t.global_flags.size(), 17u);
  EXPECT_EQ(t.cmd_flags.size(), 229u);
  for (const char* w :
       {"package", "available", "installed", "release", "repository", "post-install"}) {
    EXPECT_TRUE(has(t.nouns, w)) << w;
  }
  for (const char* w :
       {"init", "install", "describe", "version", "info", "generate-docs", "completion"}) {
    EXPECT_TRUE(has(t.verbs, w)) << w;
  }
  for (const char* w : {"column", "debug", "help", "kube-api-burst", "kube-api-qps", "kubeconfig",
                        "kubeconfig-context", "kubeconfig-yaml", "verbose", "yes"}) {
    EXPECT_TRUE(has(t.global_flags, w)) << w;
  }
  for (const char* w :
       {"docs-dir", "tty", "namespace", "wait", "wait-check-interval", "wait-timeout",
        "dangerous-allow-use-of-shared-namespace", "dry-run", "values-file", "values",
        "service-account-name", "package-name", "version", "output"}) {
    EXPECT_TRUE(has(t.cmd_flags, w)) << w;
  }
}

// package (persistent --debug)
//   install NAME (flags --tty, --shiny)
//   repository (no flags)
//     list (flag --sparkly)
//   lint
struct Tree {
  cli::CommandPtr root = cli::make_command("package");
  cli::CommandPtr install = cli::make_command("install NAME --package PKG");
  cli::CommandPtr repository = cli::make_command("repository");
  cli::CommandPtr list = cli::make_command("list");
  cli::CommandPtr lint = cli::make_command("lint");
  // One variable backs all the flags, because only their names matter to the linter.
  bool b = false;
  Tree() {
    root->persistent_flags().bool_var(b, "debug", "", false, "");
    install->flags().bool_var(b, "tty", "", false, "");
    list->flags().bool_var(b, "sparkly", "", false, "");
    root->add_commands(install, repository, lint);
    repository->add_command(list);
  }
  // The linter is given `lint` and climbs to `package` itself. The findings are returned as a
  // copy, since the runner is destroyed when this call ends.
  Results run() {
    std::ostringstream err;
    auto runner = new_command_tree_linter(*lint, err);
    runner->run();
    EXPECT_EQ(err.str(), "");
    return runner->results();
  }
};

// Follows the map's order, so findings come sorted by use text and, within one use, in the order
// found.
std::vector<std::string> all_findings(const Results& r) {
  std::vector<std::string> out;
  for (const auto& [use, findings] : r) {
    for (const auto& f : findings) out.push_back(use + " | " + f);
  }
  return out;
}

TEST(Lint, CleanTreeAndUncheckedDepths) {
  Tree t;
  // `list` has a bad flag, but `repository` has no flags, so it is never reached.
  EXPECT_EQ(all_findings(t.run()), std::vector<std::string>{});
}

TEST(Lint, Findings) {
  Tree t;
  auto frob = cli::make_command("frobnicate");
  auto help = cli::make_command("help [command]");
  t.root->add_commands(frob, help);
  t.install->flags().bool_var(t.b, "shiny", "", false, "");
  t.install->flags().bool_var(t.b, "zany", "", false, "");
  t.install->flags().set_annotation("zany", "no-lint", {"true"});
  t.install->persistent_flags().bool_var(t.b, "glitter", "", false, "");
  // The same annotation excuses the local flag zany, but the check of persistent flags does not
  // read it, so glitter is still reported.
  t.install->persistent_flags().set_annotation("glitter", "no-lint", {"true"});
  // Stays unreported because the flag rule returns at once for a command whose use is `lint`.
  t.lint->flags().bool_var(t.b, "ignored-on-lint", "", false, "");
  EXPECT_EQ(all_findings(t.run()),
            (std::vector<std::string>{
                "install NAME --package PKG | unexpected flag shiny, expected standard flag",
                "install NAME --package PKG | unexpected global flag glitter, expected standard "
                "flag",
                "package | unknown subcommand term frobnicate, expected standard term"}));

  t.root->annotations["no-lint"] = "";
  // This run creates a new linter, so no earlier finding carries over. Shiny and glitter are the
  // two left.
  auto findings = all_findings(t.run());
  EXPECT_EQ(findings.size(), 2u);  // names are skipped, flags still checked
}

TEST(Lint, RootNameAndGlobalFlags) {
  auto root = cli::make_command("widgets");
  auto lint = cli::make_command("lint");
  bool b = false;
  root->persistent_flags().bool_var(b, "loud", "", false, "");
  root->add_command(lint);
  std::ostringstream err;
  auto runner = new_command_tree_linter(*lint, err);
  // The name rule runs before the flag rule, which fixes the order of the two findings under their
  // shared key `widgets`.
  EXPECT_FALSE(runner->run());
  EXPECT_EQ(
      all_findings(runner->results()),
      (std::vector<std::string>{"widgets | unknown top-level term widgets, expected standard noun",
                                "widgets | unexpected global flag loud, expected standard flag"}));
  std::ostringstream out;
  runner->output(out);
  EXPECT_EQ(out.str(),
            "  COMMAND  LINT                                                    \n"
            "  widgets  unknown top-level term widgets, expected standard noun  \n"
            "  widgets  unexpected global flag loud, expected standard flag     \n"
            "---\n");
}

TEST(Lint, BadVocabulary) {
  Tree t;
  std::ostringstream err;
  EXPECT_THROW(new_command_tree_linter(*t.lint, err, "nouns: [unclosed"), base::Error);
  EXPECT_THAT(err.str(), testing::StartsWith("Unmarshal: "));
  std::ostringstream err2;
  // Valid YAML of the wrong shape: 3 is not an array, so string_list throws, and its full message
  // can be pinned.
  EXPECT_THROW(new_command_tree_linter(*t.lint, err2, "---\nnouns: 3\n"), base::Error);
  EXPECT_EQ(err2.str(), "Unmarshal: nouns: expected a list of strings\n");
}

}  // namespace
}  // namespace plugin::lint
