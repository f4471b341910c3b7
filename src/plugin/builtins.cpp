/*
 * Factories for the hidden commands of a plugin. A factory sets the help text and a run hook, and
 * the real work waits until that hook runs. Hooks that need the descriptor share ownership of it,
 * so they see changes made to it after the command was built. The info and docs commands treat
 * their parent as the plugin root and hand it to the tree functions of the help code.
 */
#include "plugin/builtins.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/error.h"
#include "base/text.h"
#include "cli/docs.h"
#include "plugin/buildinfo.h"
#include "plugin/help.h"
#include "plugin/lint/lint.h"

namespace plugin {

cli::CommandPtr new_describe_cmd(const std::string& description) {
  auto c = cli::make_command("describe");
  c->short_help = "Describes the plugin";
  c->hidden = true;
  // The text is copied into the hook, so later changes to the caller's string do not show up here.
  c->run = [description](cli::Command& cmd, const cli::Args&) { cmd.out() << description << '\n'; };
  return c;
}

cli::CommandPtr new_version_cmd(const std::string& version) {
  auto c = cli::make_command("version");
  c->short_help = "Version the plugin";
  c->hidden = true;
  c->run = [version](cli::Command& cmd, const cli::Args&) { cmd.out() << version << '\n'; };
  return c;
}

// Appends its two keys after the descriptor's own, since ordered_json keeps insertion order. A
// missing build record aborts the process here instead of throwing.
nlohmann::ordered_json plugin_info(const PluginDescriptor& descriptor) {
  nlohmann::ordered_json j = to_json(descriptor);
  j["pluginRuntimeVersion"] = buildinfo::runtime_version();
  j["binaryArch"] = buildinfo::binary_arch();
  return j;
}

cli::CommandPtr new_info_cmd(std::shared_ptr<PluginDescriptor> descriptor) {
  auto c = cli::make_command("info");
  c->short_help = "Plugin info";
  c->hidden = true;
  c->run = [descriptor](cli::Command& cmd, const cli::Args&) {
    // Fills blank aliases and descriptions in the shared descriptor itself, so it has to run
    // before the descriptor is serialised. Source paths are resolved from the parent.
    if (cmd.parent()) update_command_level_map_entries(*cmd.parent(), *descriptor);
    std::string text;
    try {
      // dump() throws on strings that are not valid UTF-8; the catch turns this into the error
      // type used by the other commands.
      text = plugin_info(*descriptor).dump();
    } catch (const nlohmann::json::exception& e) {
      throw base::Error(e.what());
    }
    cmd.out() << text << '\n';
  };
  return c;
}

cli::CommandPtr new_post_install_cmd(std::shared_ptr<PluginDescriptor> descriptor) {
  auto c = cli::make_command("post-install");
  c->short_help = "Run post install configuration for a plugin";
  c->long_help = "Run post install configuration for a plugin";
  c->hidden = true;
  c->silence_usage = true;
  c->run = [descriptor](cli::Command&, const cli::Args&) {
    // The hook is looked up at run time. Calling an empty std::function would throw
    // std::bad_function_call, hence the test.
    if (descriptor->post_install_hook) descriptor->post_install_hook();
  };
  return c;
}

// Checks the output directory, builds a temporary "jex" root with the plugin below it, and renders
// that tree. The directory must already exist, as it is not created here. plugin_root must be
// owned by a shared_ptr, because shared_from_this() throws otherwise.
void generate_docs(cli::Command& plugin_root, const PluginDescriptor& descriptor,
                   const std::string& dir) {
  const std::string docs_dir = dir.empty() ? kDefaultDocsDir : dir;
  // Formatted before stat() so that this work cannot overwrite errno before it is read.
  const std::string message = fmt::format(
      "error reading docs output directory '{}', make sure directory exists or provide docs output "
      "directory as input value to '--docs-dir' flag",
      docs_dir);
  struct stat st {};
  if (::stat(docs_dir.c_str(), &st) != 0) {
    throw base::errorf("{}: stat {}: {}", message, docs_dir, base::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw base::Error(message);

  auto doc_root = cli::make_command("jex");
  doc_root->short_help = "The main JEX CLI";
  doc_root->disable_auto_gen_tag = true;
  rebuild_jex_command_tree(*doc_root, plugin_root.shared_from_this(), descriptor);
  try {
    // Names that already start with "jex" pass unchanged; others gain the prefix, so "foo" becomes
    // "jex_foo".
    cli::gen_markdown_tree(*doc_root, docs_dir, {}, [](const std::string& name) {
      return name.starts_with("jex") ? name : "jex_" + name;
    });
  } catch (const base::Error& e) {
    throw base::errorf("error generating docs {}", base::quote(e.message()));
  }
}

cli::CommandPtr new_generate_docs_cmd(std::shared_ptr<PluginDescriptor> descriptor) {
  auto c = cli::make_command("generate-docs");
  c->short_help = "Generate CLI documentation for all subcommands";
  c->hidden = true;
  // Owned by the run hook, so it lives as long as the command.
  auto dir = std::make_shared<std::string>();
  c->flags().string_var(*dir, "docs-dir", "d", kDefaultDocsDir, "destination for docs output");
  c->run = [descriptor, dir](cli::Command& cmd, const cli::Args&) {
    if (!cmd.parent()) throw base::Error("generate-docs has no plugin root");
    generate_docs(*cmd.parent(), *descriptor, *dir);
  };
  return c;
}

cli::CommandPtr new_lint_cmd() {
  auto c = cli::make_command("lint");
  c->short_help = "Lint the command structure";
  c->long_help =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when annotated "
      "with 'no-lint'";
  c->hidden = true;
  c->silence_usage = true;
  c->run = [](cli::Command& cmd, const cli::Args&) {
    auto runner = lint::new_command_tree_linter(cmd, cmd.err());
    // A true result means the tree passed. Otherwise the findings are printed first, and the throw
    // then makes the command fail.
    if (runner->run()) return;
    runner->output(cmd.out());
    throw base::Error("cli command tree linting failed");
  };
  return c;
}

}  // namespace plugin
