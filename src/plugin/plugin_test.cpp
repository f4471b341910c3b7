/*
 * Tests the plugin layer from descriptor to generated pages: validation and JSON, the invocation
 * context, help text, path lookups and re-rooting, then whole plugins run through execute. The
 * help tests share a small fixed command tree, and the documentation tests share a temporary
 * directory. Invocation variables belong to the whole process, so the tests that set them clear
 * them again, and those that expect plain help clear them first. Most error checks compare the
 * complete message, so a change of wording in the code shows up here.
 */
#include "plugin/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "plugin/builtins.h"
#include "plugin/help.h"
#include "plugin/invocation.h"

namespace plugin {
namespace {

// Returns the message so that success and failure can be compared with one EXPECT_EQ. Only
// base::Error is caught; another exception type escapes and fails the test.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// print_help reads these variables on each call, so a value left behind by one test would change
// the expected text of another.
void clear_invocation_env() {
  unsetenv(kInvokedGroupEnv);
  unsetenv(kInvokedCommandEnv);
  unsetenv(kCommandMappedFromEnv);
}

// A descriptor that passes validation, so each test can spoil just the field it is about.
PluginDescriptor valid() {
  PluginDescriptor d;
  d.name = "package";
  d.description = "JEX Package management";
  d.version = "v3.6.2";
  d.group = "Run";
  return d;
}

TEST(Descriptor, ValidationCollectsEveryViolation) {
  struct Case {
    std::function<void(PluginDescriptor&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](PluginDescriptor&) {}, "<no error>"},
      {[](PluginDescriptor& d) { d.version = "dev"; }, "<no error>"},
      {[](PluginDescriptor& d) {
         // Starts from a fresh descriptor with only a name. validate_plugin accepts it although no
         // defaults were applied here, so the struct's initial values must already satisfy the
         // other checks.
         d = PluginDescriptor{};
         d.name = "builder";
       },
       "<no error>"},
      {[](PluginDescriptor& d) { d.version = "3.6.2"; },
       "plugin \"package\": version \"3.6.2\" is not a valid semantic version"},
      {[](PluginDescriptor& d) { d.version = ""; },
       "plugin \"package\": version cannot be empty; plugin \"package\": version \"\" is not a "
       "valid semantic version"},
      {[](PluginDescriptor& d) {
         // Three empty fields give three messages joined by "; " in the order name, description,
         // group. The later two quote the name, which is empty by then.
         d.name = "";
         d.description = "";
         d.group = "";
       },
       "plugin name cannot be empty; plugin \"\": description cannot be empty; plugin \"\": group "
       "cannot be empty"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one change from leaking into the next. An empty version
    // counts twice: once as empty and once as an invalid version.
    PluginDescriptor d = valid();
    c.change(d);
    EXPECT_EQ(error_text([&] { validate_plugin(d); }), c.want);
  }
}

TEST(Descriptor, SemanticVersions) {
  // Short forms such as v1 and v1.2 are accepted, and numbers in build metadata may start with
  // zeros, as in +001.
  for (const char* v : {"v3.6.2", "v1", "v1.2", "v0.0.0", "v1.2.3-rc.1", "v1.2.3-rc.1+build.007",
                        "v1.2.3+001", "v10.20.30-alpha-1"}) {
    EXPECT_TRUE(is_valid_version(v)) << v;
  }
  // A short form may not carry a pre-release, so v1.2-rc.1 fails. Leading zeros are refused in the
  // version numbers and in a numeric pre-release part such as -01.
  for (const char* v : {"3.6.2", "v1.2-rc.1", "v01.2.3", "v1.02", "v", "", "v1.2.3-01", "v1.2.3-",
                        "v1.2.3+", "v1.2.3-a..b", "v1.2.3.4", "v1.2.3_x", "V1.2.3"}) {
    EXPECT_FALSE(is_valid_version(v)) << v;
  }
}

TEST(Descriptor, InfoJSONKeepsFieldOrderAndOmitsEmptyOptionals) {
  PluginDescriptor d = valid();
  d.build_sha = "1f97f18c7-dirty";
  // Comparing the dumped text pins the field order too. The empty digest and docURL are still
  // written, while hidden, aliases, defaultFeatureFlags and commandMap are left out until they are
  // set.
  EXPECT_EQ(to_json(d).dump(),
            "{\"name\":\"package\",\"description\":\"JEX Package management\",\"version\":"
            "\"v3.6.2\",\"buildSHA\":\"1f97f18c7-dirty\",\"digest\":\"\",\"group\":\"Run\","
            "\"docURL\":\"\",\"completionType\":0}");
  d.hidden = true;
  d.aliases = {"pkg"};
  // Given as b then a, but the expected output lists a first, because the flags are written in key
  // order.
  d.default_feature_flags = {{"b", true}, {"a", false}};
  // The initialisers stand for source, destination, overrides, description and aliases. Overrides
  // is written even when empty, whereas the empty alias list is omitted.
  d.command_map = {{"install", "pkg install", "", "Install it", {}}};
  EXPECT_EQ(to_json(d).dump(),
            "{\"name\":\"package\",\"description\":\"JEX Package management\",\"version\":"
            "\"v3.6.2\",\"buildSHA\":\"1f97f18c7-dirty\",\"digest\":\"\",\"group\":\"Run\","
            "\"docURL\":\"\",\"hidden\":true,\"completionType\":0,\"aliases\":[\"pkg\"],"
            "\"defaultFeatureFlags\":{\"a\":false,\"b\":true},\"commandMap\":[{\"srcPath\":"
            "\"install\",\"dstPath\":\"pkg install\",\"overrides\":\"\",\"description\":\"Install "
            "it\"}]}");
  auto info = plugin_info(valid());
  // This works only while the JSON object keeps insertion order: the last member must be the one
  // that was added last.
  EXPECT_EQ(std::prev(info.end()).key(), "binaryArch");
  EXPECT_EQ(info["pluginRuntimeVersion"], "v1.0.1");
}

TEST(Invocation, ContextFromEnvironment) {
  clear_invocation_env();
  EXPECT_FALSE(get_invocation_context());
  // The mapped-from variable says which command was meant, not how the plugin was invoked, so
  // alone it gives no context.
  setenv(kCommandMappedFromEnv, "install", 1);
  EXPECT_FALSE(get_invocation_context());
  // Variables that are set but empty must behave like unset ones.
  setenv(kInvokedGroupEnv, "", 1);
  setenv(kInvokedCommandEnv, "", 1);
  EXPECT_FALSE(get_invocation_context());

  // Two blanks are not empty, so a context exists, yet the group vanishes from the joined string
  // because it is blank after trimming.
  setenv(kInvokedGroupEnv, "  ", 1);
  setenv(kInvokedCommandEnv, "package", 1);
  auto ctx = get_invocation_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cli_invocation_string(), "package");
  EXPECT_EQ(ctx->invoked_command_name(), "package");
  EXPECT_EQ(ctx->mapped_source_command_path(), "install");

  setenv(kInvokedGroupEnv, "pkg", 1);
  // With the command unset, the group alone is enough for a context, and the joined string has no
  // trailing blank.
  unsetenv(kInvokedCommandEnv);
  ctx = get_invocation_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cli_invocation_string(), "pkg");
  clear_invocation_env();

  // Trimming only decides whether a part is kept. The leading blanks of "  jex" and the inner
  // blank of "a b" survive.
  EXPECT_EQ(build_invocation_string({"  jex", " ", "", "a b"}), "  jex a b");
}

// package
//   alpha (runnable, aliases a)
//     one (runnable)
//   beta-longer-name (hidden, runnable)
//   topic (help topic: not runnable, no children)
struct Tree {
  cli::CommandPtr root = cli::make_command("package");
  cli::CommandPtr alpha = cli::make_command("alpha");
  cli::CommandPtr one = cli::make_command("one ARG");
  cli::CommandPtr hidden = cli::make_command("beta-longer-name");
  cli::CommandPtr topic = cli::make_command("topic");
  Tree() {
    // Assigning any function to `run` is what makes a command runnable; the tests of this tree
    // never call it.
    auto noop = [](cli::Command&, const cli::Args&) {};
    root->short_help = "Root";
    root->annotations[std::string(cli::kCommandDisplayNameAnnotation)] = "package";
    alpha->short_help = "Alpha things";
    alpha->aliases = {"a"};
    alpha->run = noop;
    one->short_help = "One thing";
    one->run = noop;
    // Two lines, to show how the Examples section treats a text of several lines.
    one->example = "jex package alpha one x\njex package alpha one y";
    hidden->hidden = true;
    hidden->run = noop;
    topic->short_help = "About topics";
    root->add_commands(alpha, hidden, topic);
    alpha->add_command(one);
  }
};

TEST(Help, PrintHelpSections) {
  clear_invocation_env();
  Tree t;
  // The hidden command is not listed but still sets the column widths. `alpha` is padded to the 16
  // characters of beta-longer-name plus a blank, and `package topic` to the 24 of package
  // beta-longer-name plus a blank.
  EXPECT_EQ(print_help(*t.root),
            "Usage:\n"
            "  jex package [command]\n"
            "\n"
            "Available Commands:\n"
            "  alpha            Alpha things\n"
            "\n"
            "Additional help topics:\n"
            // padded to the longest sibling path, the hidden one's included
            "  package topic            About topics\n"
            "\n"
            "Use \"jex package [command] --help\" for more information about a command.\n");
  // alpha can run and also has a child, so it gets two usage lines, one for each way of calling
  // it. The alias list starts with the command's own name.
  EXPECT_EQ(print_help(*t.alpha),
            "Usage:\n"
            "  jex package alpha\n"
            "\n"
            "  jex package alpha [command]\n"
            "\n"
            "Aliases:\n"
            "  alpha, a\n"
            "\n"
            "Available Commands:\n"
            "  one         One thing\n"
            "\n"
            "Use \"jex package alpha [command] --help\" for more information about a command.\n");
  // Only the first example line is indented; the second is printed as it was written. With no
  // subcommands there is no closing hint.
  EXPECT_EQ(print_help(*t.one),
            "Usage:\n"
            "  jex package alpha one ARG\n"
            "\n"
            "Examples:\n"
            "  jex package alpha one x\n"
            "jex package alpha one y\n");
}

TEST(Help, FooterUnderTheDocumentationRoot) {
  clear_invocation_env();
  Tree t;
  // Here the parent is itself named jex, so the command path already begins with the host word,
  // and the footer must not put a second one in front.
  auto doc = cli::make_command("jex");
  doc->add_command(t.root);
  EXPECT_THAT(print_help(*t.alpha),
              testing::EndsWith("\nUse \"jex package alpha [command] --help\" for more information "
                                "about a command.\n"));
}

TEST(Help, MappedPaths) {
  Tree t;
  struct Case {
    const char* group;
    const char* command;
    const char* mapped_from;
    const cli::Command* cmd;
    const char* use_line;
    const char* path;
    const char* aliases;
  };
  const Case cases[] = {
      // The mapped command itself: the invocation string and the arguments of its use text.
      {"ops", "first", "alpha one", t.one.get(), "ops first ARG", "ops first", "first"},
      // Below the mapped command: the remaining names, the last one as its full use text.
      {"ops", "al", "alpha", t.one.get(), "ops al one ARG", "ops al", "one"},
      {"ops", "al", "alpha", t.alpha.get(), "ops al", "ops al", "al, a"},
      // A source path naming nothing: the invocation string alone.
      {"ops", "x", "nothing", t.one.get(), "ops x", "ops x", "one"},
      // No source path: the parser's lines.
      {"ops", "x", "", t.one.get(), "package alpha one ARG", "package alpha one", "one"},
  };
  // The context is passed in directly, so the environment plays no part. For `one` below the
  // mapped alpha, the path stays "ops al" while the use line goes on with "one ARG". The invoked
  // name replaces the first alias only for the mapped command itself: "al, a" for alpha, but plain
  // "one" below it.
  for (const auto& c : cases) {
    InvocationContext ctx(c.group, c.command, c.mapped_from);
    EXPECT_EQ(use_line_ex(*c.cmd, ctx), c.use_line) << c.mapped_from;
    EXPECT_EQ(command_path_ex(*c.cmd, ctx), c.path) << c.mapped_from;
    EXPECT_EQ(aliases_with_mapped_name(*c.cmd, ctx), c.aliases) << c.mapped_from;
  }
  // The display-name annotation wins for the displayed name.
  EXPECT_EQ(aliases_with_mapped_name(*t.root, InvocationContext("ops", "x", "")), "package");

  // print_help takes no context argument, so the mapping has to reach it through the environment.
  setenv(kInvokedGroupEnv, "ops", 1);
  setenv(kInvokedCommandEnv, "al", 1);
  setenv(kCommandMappedFromEnv, "alpha", 1);
  EXPECT_THAT(print_help(*t.alpha),
              testing::StartsWith("Usage:\n  jex ops al\n\n  jex ops al [command]\n\nAliases:\n"
                                  "  al, a\n"));
  EXPECT_THAT(print_help(*t.alpha),
              testing::EndsWith("\nUse \"jex ops al [command] --help\" for more information "
                                "about a command.\n"));
  // The checks above are EXPECTs, which do not stop the test, so this cleanup runs even when one
  // of them fails.
  clear_invocation_env();
}

TEST(Help, HierarchyLookups) {
  Tree t;
  // An empty path starts at the root, and the starting command is not part of the result, so
  // `package` is missing from the names.
  EXPECT_EQ(hierarchy_from_mapped_command_path("", *t.one),
            (std::vector<std::string>{"alpha", "one"}));
  EXPECT_EQ(hierarchy_from_mapped_command_path("alpha", *t.one), std::vector<std::string>{"one"});
  // The double blank counts as one separator. Start and target are the same command here, which
  // gives an empty list and not an error.
  EXPECT_EQ(hierarchy_from_mapped_command_path("alpha  one", *t.one), std::vector<std::string>{});
  // topic exists, but `one` is not below it. That raises the error, while locate_mapped_hierarchy
  // reports the same case as nullopt.
  EXPECT_EQ(error_text([&] { hierarchy_from_mapped_command_path("topic", *t.one); }),
            "fail to locate mapped command path 'topic'");
  EXPECT_EQ(locate_mapped_hierarchy("alpha", *t.one), std::vector<std::string>{"one"});
  EXPECT_EQ(locate_mapped_hierarchy("topic", *t.one), std::nullopt);
  EXPECT_EQ(locate_mapped_hierarchy("nothing", *t.one), std::nullopt);

  auto [found, parent] =
      find_sub_command_by_hierarchy(*t.root, {"alpha", "one"}, match_on_command_name);
  EXPECT_EQ(found, t.one.get());
  EXPECT_EQ(parent, t.alpha.get());
  // When only the last name fails to match, the parent is still returned, so a caller learns where
  // the missing command would belong.
  std::tie(found, parent) =
      find_sub_command_by_hierarchy(*t.root, {"alpha", "two"}, match_on_command_name);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(parent, t.alpha.get());
  // A miss before the last name gives neither a command nor a parent.
  std::tie(found, parent) =
      find_sub_command_by_hierarchy(*t.root, {"nope", "two"}, match_on_command_name);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(parent, nullptr);
  // With no names to follow, the search ends at the starting command and returns that command's
  // own parent.
  std::tie(found, parent) = find_sub_command_by_hierarchy(*t.alpha, {}, match_on_command_name);
  EXPECT_EQ(found, t.alpha.get());
  EXPECT_EQ(parent, t.root.get());
  EXPECT_EQ(hierarchy_from_path(" a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Help, RerootingAndMapEntries) {
  Tree t;
  PluginDescriptor d = valid();
  // Three kinds of entry: a normal mapping with a description and alias, a source that names no
  // command, and an entry without a destination.
  d.command_map = {{"alpha one", "ops run", "", "Run one", {"r"}},
                   {"missing", "ops missing", "", "", {}},
                   {"alpha", "", "", "", {}}};
  auto doc = cli::make_command("jex");
  rebuild_jex_command_tree(*doc, t.root, d);
  ASSERT_EQ(t.root->parent(), doc.get());
  // No command named ops existed before. It is created as the parent for the last word of the
  // destination, "run".
  cli::Command* ops = doc->find_child("ops");
  ASSERT_NE(ops, nullptr);
  cli::Command* mapped = ops->find_child("run");
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->use, "run ARG");
  EXPECT_EQ(mapped->short_help, "Run one");
  // The destination's last word comes first and the entry's own alias follows. In the use text
  // that word replaces `one`, and the argument ARG is kept.
  EXPECT_EQ(mapped->aliases, (std::vector<std::string>{"run", "r"}));
  // An entry whose source cannot be found is passed over without an error and leaves nothing under
  // ops.
  EXPECT_EQ(ops->find_child("missing"), nullptr);
  EXPECT_EQ(t.one->use, "one ARG");  // the source is copied, not moved
  EXPECT_EQ(t.one->parent(), t.alpha.get());
  EXPECT_FALSE(t.root->hidden);

  PluginDescriptor filled = valid();
  filled.command_map = {
      {"alpha", "x", "", "", {}}, {"alpha", "y", "", "Mine", {"m"}}, {"", "z", "", "", {}}};
  // Only gaps are filled: the first entry takes both values from alpha, and the second keeps its
  // own. The third has an empty source and stays empty, although the root has the description
  // "Root".
  update_command_level_map_entries(*t.root, filled);
  EXPECT_EQ(filled.command_map[0].description, "Alpha things");
  EXPECT_EQ(filled.command_map[0].aliases, std::vector<std::string>{"a"});
  EXPECT_EQ(filled.command_map[1].description, "Mine");
  EXPECT_EQ(filled.command_map[1].aliases, std::vector<std::string>{"m"});
  EXPECT_EQ(filled.command_map[2].description, "");
  // Only the entry with the empty source renames the root, so the destinations x and y do not
  // count.
  EXPECT_EQ(invoked_as_name(filled), "z");
  EXPECT_EQ(invoked_as_name(valid()), "package");
}

TEST(Plugin, CompletionScriptsCompleteTheHostCommandLine) {
  auto p = new_plugin(std::make_shared<PluginDescriptor>(valid()));
  // The host program runs the plugin, so the scripts bind "jex" and the help says how to get them
  // through the host.
  const std::pair<cli::Args, std::string> cases[] = {
      {{"completion", "bash"}, "complete -F __jex_complete jex\n"},
      {{"completion", "zsh"}, "compdef _jex jex\n"},
      {{"completion", "fish"}, "complete -c jex -f -a '(__jex_complete)'\n"},
      {{"completion", "bash", "--help"}, "\tsource <(jex package completion bash)\n"},
      {{"completion", "zsh", "--help"}, "write the output as \"_jex\" into a directory\n"},
      {{"completion", "fish", "--help"}, "~/.config/fish/completions/jex.fish.\n"},
      {{"completion", "--help"}, "Generate the autocompletion script for jex package for the"},
  };
  for (const auto& [args, wanted] : cases) {
    std::ostringstream out, err;
    // One plugin serves all the runs, so an earlier run must not spoil a later one.
    EXPECT_EQ(p->execute(args, out, err), 0) << err.str();
    // Each row has at least two arguments, so args[1] exists and can label a failure.
    EXPECT_THAT(out.str(), testing::HasSubstr(wanted)) << args[1];
  }
}

TEST(Plugin, RootCommandAndBuiltins) {
  auto d = std::make_shared<PluginDescriptor>(valid());
  auto p = new_plugin(d);
  cli::Command& root = p->cmd();
  EXPECT_EQ(root.use, "package");
  EXPECT_EQ(root.short_help, "JEX Package management");
  EXPECT_EQ(root.annotations.at(std::string(cli::kCommandDisplayNameAnnotation)), "package");
  EXPECT_TRUE(root.disable_auto_gen_tag);
  EXPECT_TRUE(root.completion_options.hidden_default_cmd);
  EXPECT_EQ(root.usage_template(), "{{ printHelp . }}");
  std::vector<std::string> names;
  // The order is that of the add_commands calls in new_plugin. The completion command is not among
  // the children before the first run.
  for (const auto& c : root.children()) {
    names.push_back(c->name());
    EXPECT_TRUE(c->hidden) << c->name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "version", "info", "lint", "generate-docs",
                                             "post-install"}));
  // The test set no hook. One is present because new_plugin writes its defaults into the shared
  // descriptor.
  EXPECT_TRUE(d->post_install_hook);

  std::ostringstream out, err;
  // `--verbose` stands before the subcommand, which works because it is a persistent flag of the
  // root. The default hook succeeds and prints nothing.
  EXPECT_EQ(p->execute({"--verbose", "7", "post-install"}, out, err), 0);
  EXPECT_EQ(p->verbose, 7);
  EXPECT_EQ(out.str() + err.str(), "");

  // Replaced after the plugin was built and still used, so the command must read the hook from the
  // shared descriptor when it runs. The error gives status 1 and a single line without usage text.
  d->post_install_hook = [] { throw base::Error("hook failed"); };
  std::ostringstream out2, err2;
  EXPECT_EQ(p->execute({"post-install"}, out2, err2), 1);
  EXPECT_EQ(err2.str(), "Error: hook failed\n");

  PluginDescriptor bad = valid();
  bad.description = "";
  EXPECT_EQ(error_text([&] { new_plugin(std::make_shared<PluginDescriptor>(bad)); }),
            "invalid PluginDescriptor specified: plugin \"package\": description cannot be empty");
}

TEST(Plugin, TargetAnnotationFlowsDown) {
  Tree t;
  // Set on alpha and not on the root, so the value must reach `one` and then `deeper`, while
  // alpha's sibling beta-longer-name gets none. topic shows that a command's own value is kept.
  t.alpha->annotations["target"] = "k8s";
  t.topic->annotations["target"] = "own";
  auto deeper = cli::make_command("deeper");
  t.one->add_command(deeper);
  propagate_target_annotation(*t.root);
  EXPECT_FALSE(t.root->annotations.contains("target"));
  EXPECT_EQ(t.one->annotations.at("target"), "k8s");
  EXPECT_EQ(deeper->annotations.at("target"), "k8s");
  EXPECT_EQ(t.topic->annotations.at("target"), "own");
  EXPECT_FALSE(t.hidden->annotations.contains("target"));
}

class GenerateDocs : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and the tests of this fixture out of
    // each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("plugin_docs_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run never reaches TearDown, and a reused process id could then find its old files
    // here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(GenerateDocs, DirectoryChecks) {
  auto d = std::make_shared<PluginDescriptor>(valid());
  auto p = new_plugin(d);
  const std::string missing = (dir_ / "nope").string();
  // A missing directory adds the system's stat error at the end. An existing path that is no
  // directory, tested next, gives the same message without that part.
  EXPECT_EQ(error_text([&] { generate_docs(p->cmd(), *d, missing); }),
            "error reading docs output directory '" + missing +
                "', make sure directory exists or provide docs output directory as input value "
                "to '--docs-dir' flag: stat " +
                missing + ": no such file or directory");
  const std::string file = (dir_ / "file").string();
  // The unnamed stream is closed at the end of the statement, so the file is on disk before
  // generate_docs looks at it.
  std::ofstream(file) << "x";
  EXPECT_EQ(error_text([&] { generate_docs(p->cmd(), *d, file); }),
            "error reading docs output directory '" + file +
                "', make sure directory exists or provide docs output directory as input value "
                "to '--docs-dir' flag");
  // The refused call must have written nothing: the file made above is still the only entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(GenerateDocs, WritesPagesUnderTheJexRoot) {
  auto d = std::make_shared<PluginDescriptor>(valid());
  auto p = new_plugin(d);
  auto group = cli::make_command("repository");
  group->short_help = "Manage package repositories";
  auto list = cli::make_command("list");
  list->short_help = "List package repositories";
  list->run = [](cli::Command&, const cli::Args&) {};
  group->add_command(list);
  group->run = [](cli::Command&, const cli::Args&) {};
  p->cmd().add_command(group);
  std::ostringstream out, err;
  // An ASSERT, because the checks below read the generated files and mean nothing if the run
  // failed.
  ASSERT_EQ(p->execute({"generate-docs", "-d", dir_.string()}, out, err), 0) << err.str();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    files.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // hidden built-in commands get no pages.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"jex.md", "jex_package.md", "jex_package_repository.md",
                                      "jex_package_repository_list.md"}));
  std::ifstream in(dir_ / "jex.md");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(page, testing::StartsWith("## jex\n\nThe main JEX CLI\n"));
  const std::string see_also = "* [jex package](jex_package.md)\t - JEX Package management\n";
  auto pos = page.find("### SEE ALSO");
  ASSERT_NE(pos, std::string::npos);
  EXPECT_NE(page.find(see_also, pos), std::string::npos) << page;
  // Searches again from just behind the first hit, so a second link to the same page would be
  // caught.
  EXPECT_EQ(page.find(see_also, page.find(see_also, pos) + 1), std::string::npos);
  EXPECT_EQ(page.find("Auto generated"), std::string::npos);
}

}  // namespace
}  // namespace plugin
