/*
 * Builds a plugin's root command from a descriptor and runs it. new_plugin fills defaults,
 * validates, names the root as the host shows it, registers the template functions and attaches
 * the built-in commands; the Plugin it returns holds the root and the `--verbose` value. The usage
 * template only calls printHelp, so usage text comes from print_help. execute passes "target"
 * annotations down the tree before it hands the arguments to the command parser.
 */
#include "plugin/plugin.h"

#include <mutex>

#include "base/error.h"
#include "component/style.h"
#include "plugin/builtins.h"
#include "plugin/help.h"

namespace plugin {
namespace {

// Integers become decimal text and booleans become words. Any other alternative, such as a
// command, gives an empty string.
std::string as_text(const cli::TemplateValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return "";
}

const cli::TemplateValue& arg(const std::vector<cli::TemplateValue>& args, size_t i,
                              const char* fn) {
  // Turns a template call with too few arguments into an error naming the function, instead of an
  // out-of-range read.
  if (i >= args.size()) throw base::errorf("template: {}: missing argument", fn);
  return args[i];
}

}  // namespace

std::string invoked_as_name(const PluginDescriptor& descriptor) {
  std::string name = descriptor.name;
  for (const auto& entry : descriptor.command_map) {
    if (entry.source_command_path.empty()) name = entry.destination_command_path;
  }
  return name;
}

void propagate_target_annotation(cli::Command& cmd) {
  for (const auto& child : cmd.children()) {
    auto it = cmd.annotations.find("target");
    if (it != cmd.annotations.end() && !child->annotations.contains("target")) {
      // The child is filled before the recursion, so a value travels down level by level until a
      // command has its own.
      child->annotations["target"] = it->second;
    }
    propagate_target_annotation(*child);
  }
}

void register_template_funcs() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli::add_template_func("printHelp", [](const std::vector<cli::TemplateValue>& args) {
      const auto* cmd = std::get_if<const cli::Command*>(&arg(args, 0, "printHelp"));
      if (!cmd || !*cmd) throw base::Error("template: printHelp: argument is not a command");
      return cli::TemplateValue(print_help(**cmd));
    });
    cli::add_template_func("rpad", [](const std::vector<cli::TemplateValue>& args) {
      const auto& w = arg(args, 1, "rpad");
      // A width that is not an integer counts as 0, and a negative one is raised to 0, since the
      // cast to size_t would turn -1 into an enormous width.
      std::int64_t width = 0;
      if (const auto* i = std::get_if<std::int64_t>(&w)) width = *i;
      return cli::TemplateValue(component::rpad(
          as_text(arg(args, 0, "rpad")), static_cast<size_t>(std::max<std::int64_t>(width, 0))));
    });
    cli::add_template_func("bold", [](const std::vector<cli::TemplateValue>& args) {
      return cli::TemplateValue(component::bold(as_text(arg(args, 0, "bold"))));
    });
    cli::add_template_func("underline", [](const std::vector<cli::TemplateValue>& args) {
      return cli::TemplateValue(component::underline(as_text(arg(args, 0, "underline"))));
    });
    cli::add_template_func(
        "trimTrailingWhitespaces", [](const std::vector<cli::TemplateValue>& args) {
          return cli::TemplateValue(
              component::trim_right_space(as_text(arg(args, 0, "trimTrailingWhitespaces"))));
        });
    cli::add_template_func("beginsWith", [](const std::vector<cli::TemplateValue>& args) {
      return cli::TemplateValue(component::begins_with(as_text(arg(args, 0, "beginsWith")),
                                                       as_text(arg(args, 1, "beginsWith"))));
    });
  });
}

std::unique_ptr<Plugin> new_plugin(const std::shared_ptr<PluginDescriptor>& descriptor) {
  PluginDescriptor& d = *descriptor;
  // Works on the caller's descriptor, so the defaults remain visible there afterwards.
  apply_default_config(d);
  try {
    validate_plugin(d);
  } catch (const base::Error& e) {
    throw base::wrap(e, "invalid PluginDescriptor specified: {}");
  }

  auto root = cli::make_command(d.name);
  root->short_help = d.description;
  root->aliases = d.aliases;
  root->disable_auto_gen_tag = true;
  root->completion_options.hidden_default_cmd = true;
  // The host runs the plugin: the scripts complete the host's command line ("jex package ..."),
  // and the host hands "jex __complete package ..." on to the plugin's own entry point.
  root->completion_options.program_name = "jex";
  root->completion_options.command_line = "jex " + invoked_as_name(d);
  root->annotations[std::string(cli::kCommandDisplayNameAnnotation)] = invoked_as_name(d);
  // The usage template set next names printHelp, so the function has to exist before usage is
  // rendered.
  register_template_funcs();
  root->set_usage_template("{{ printHelp . }}");
  root->add_commands(new_describe_cmd(d.description), new_version_cmd(d.version),
                     new_info_cmd(descriptor));

  // Created before the `--verbose` flag, which writes into its `verbose` member. The unique_ptr
  // keeps that address fixed when the plugin is returned.
  auto p = std::make_unique<Plugin>(root);
  root->add_commands(new_lint_cmd(), new_generate_docs_cmd(descriptor),
                     new_post_install_cmd(descriptor));
  root->persistent_flags().int32_var(
      p->verbose, "verbose", "", 0,
      "Sets the log level between 0 to 9 for this command invocation.");
  return p;
}

int Plugin::execute(const cli::Args& args, std::ostream& out, std::ostream& err) {
  // As propagate_target_annotation, and for lazy commands when they are built.
  cmd_->for_each_command([](cli::Command& cmd) {
    // Looks at the direct parent only, so a value reaches grandchildren only if parents are
    // visited first. The root has no parent and is left alone.
    const cli::Command* parent = cmd.parent();
    if (parent == nullptr || cmd.annotations.contains("target")) return;
    auto it = parent->annotations.find("target");
    if (it != parent->annotations.end()) cmd.annotations["target"] = it->second;
  });
  return cmd_->execute(args, out, err);
}

}  // namespace plugin
