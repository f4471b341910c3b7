#include "trisk/cmd/tree.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "cli/completion.h"
#include "component/style.h"
#include "trisk/cmd/core/completion_sources.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/package_commands.h"

namespace trisk::cmd {
namespace {

// Names of the non-hidden children, sorted; the parser's own help command is not one of them.
std::string visible_child_names(const cli::Command& cmd) {
  std::vector<std::string> names;
  for (const auto& child : cmd.listed_children()) {
    if (!child->hidden && child.get() != cmd.help_command()) names.push_back(child->name());
  }
  // Sorted so that the text does not depend on the order of registration.
  std::sort(names.begin(), names.end());
  return base::join(names, ", ");
}

// Running a group without a subcommand is an error, and its message carries the choices: for `get`
// and `list` it reads "Use one of available subcommands: get, list".
void show_subcommands(cli::Command& cmd, const cli::Args&) {
  throw base::Error("Use one of available subcommands: " + visible_child_names(cmd));
}

// `section` is the heading under which the group itself appears in its parent's help, while
// `sections` are the headings for its own children. The run hook stays unset here; `add_group` or
// `wrap_run` fills it in.
cli::CommandPtr new_group(const char* use, std::vector<std::string> aliases, const char* short_help,
                          const char* section, std::vector<HelpSection> sections) {
  auto c = cli::make_command(use);
  c->aliases = std::move(aliases);
  c->short_help = short_help;
  c->annotations[kGroupAnnotation] = section;
  c->set_usage_func(
      [sections = std::move(sections)](cli::Command& cmd) { return group_usage(cmd, sections); });
  return c;
}

}  // namespace

// The static local is built on the first call and lives until the program ends, so callers may
// keep the reference. The same holds for the two functions below.
const HelpSection& repository_help_section() {
  static const HelpSection s{kGroupAnnotation, kRepositoryGroup, "Package Repository Commands:"};
  return s;
}
const HelpSection& package_management_help_section() {
  static const HelpSection s{kGroupAnnotation, kPackageManagementGroup,
                             "Package Management Commands:"};
  return s;
}
const HelpSection& package_authoring_help_section() {
  static const HelpSection s{kGroupAnnotation, kPackageAuthoringGroup,
                             "Package Authoring Commands:"};
  return s;
}

// Collects the help as separate blocks and joins them with one blank line, so a block that does
// not apply leaves no gap behind.
std::string group_usage(const cli::Command& cmd, const std::vector<HelpSection>& sections) {
  std::vector<std::string> items;
  std::string usage = "Usage:";
  if (cmd.runnable()) usage += "\n  " + cmd.use_line();
  if (cmd.has_available_sub_commands()) usage += "\n  " + cmd.command_path() + " [command]";
  items.push_back(std::move(usage));
  if (!cmd.aliases.empty()) items.push_back("Aliases:\n  " + cmd.name_and_aliases());
  if (cmd.has_example()) items.push_back("Examples:\n" + cmd.example);
  if (cmd.has_available_sub_commands()) {
    // The column is at least 11 wide: `get` is padded to 11 characters and a space follows, so its
    // help starts after 12. One longer name widens the column in each section, because the width
    // is taken over all listed children.
    size_t width = 11;
    for (const auto& child : cmd.listed_children()) width = std::max(width, child->name().size());
    for (const auto& section : sections) {
      std::vector<const cli::Command*> members;
      for (const cli::Command* child : cmd.listed_commands()) {
        // Uses `find` because a child need not have the annotation. Such a child, or one whose
        // value matches none of `sections`, appears under no heading.
        auto it = child->annotations.find(section.key);
        if (it != child->annotations.end() && it->second == section.value) members.push_back(child);
      }
      if (members.empty()) continue;
      std::string text = section.title;
      for (const cli::Command* child : members) {
        if (!child->is_available_command()) continue;
        text += "\n  " + component::rpad(child->name(), width) + " " + child->short_help;
      }
      items.push_back(std::move(text));
    }
  }
  if (cmd.has_available_local_flags()) {
    // Trailing space is trimmed so that the join below leaves exactly one blank line before the
    // next block.
    items.push_back("Flags:\n" + component::trim_right_space(cmd.local_flags().flag_usages()));
  }
  if (cmd.has_available_inherited_flags()) {
    items.push_back("Global Flags:\n" +
                    component::trim_right_space(cmd.inherited_flags().flag_usages()));
  }
  if (cmd.has_help_sub_commands()) {
    // Measured apart from the width above, because help topics are listed by their full command
    // path and not by their name.
    size_t width = 11;
    for (const auto& child : cmd.listed_children()) {
      width = std::max(width, child->command_path().size());
    }
    std::string text = "Additional help topics:";
    for (const cli::Command* child : cmd.listed_commands()) {
      if (!child->is_additional_help_topic_command()) continue;
      text += "\n  " + component::rpad(child->command_path(), width) + " " + child->short_help;
    }
    items.push_back(std::move(text));
  }
  if (cmd.has_available_sub_commands()) {
    items.push_back("Use \"" + cmd.command_path() +
                    " [command] --help\" for more information about a command.");
  }
  return base::join(items, "\n\n") + "\n";
}

cli::CommandPtr new_repository_group() {
  return new_group("repository", {"repo", "r"}, "Manage package repositories", kRepositoryGroup,
                   {package_management_help_section(), package_authoring_help_section()});
}

cli::CommandPtr new_installed_group() {
  return new_group("installed", {"i"}, "Manage installed packages", kPackageManagementGroup,
                   {package_management_help_section()});
}

cli::CommandPtr new_available_group() {
  return new_group("available", {"a"}, "Manage available packages", kPackageManagementGroup,
                   {package_management_help_section()});
}

PackageCommandRegistry default_registry() {
  PackageCommandRegistry r{register_repository_commands, register_installed_commands,
                           register_available_commands, nullptr};
  r.repository_names = repository_command_names();
  r.installed_names = installed_command_names();
  r.available_names = available_command_names();
  r.lazy_top_level = top_level_commands();
  return r;
}

namespace {

// Adds a group under `root`: built at once without names, else as a stand-in listed with the
// short help the tree gives a group (its visible commands' names), built when a run reaches it.
void add_group(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
               const core::PackageCommandTreeOpts& opts, cli::CommandPtr group,
               const RegisterFunc& add, std::vector<std::string> names) {
  // May run long after this function has returned, so it captures copies and shared pointers and
  // none of the references passed in.
  auto build = [options, opts, group, add] {
    if (add) add(*group, opts, *options, *options->flags_factory);
    // A group whose commands are not registered yet still answers with its (empty) list.
    if (!group->has_sub_commands()) group->run = show_subcommands;
    return group;
  };
  // Without names there is nothing to list in advance, so the group has to be built now.
  if (names.empty()) {
    root.add_command(build());
    return;
  }
  // Sorted to match what `wrap_run` appends to a built group, so help reads the same before and
  // after building: "Manage available packages (get, list)". `group->short_help` itself stays
  // without the names, or they would be appended twice.
  std::sort(names.begin(), names.end());
  cli::LazyCommand entry{
      .use = group->use,
      .aliases = group->aliases,
      .short_help = group->short_help + " (" + base::join(names, ", ") + ")",
      .annotations = {{kGroupAnnotation, group->annotations.at(kGroupAnnotation)}},
      .make = std::move(build)};
  root.add_lazy_command(std::move(entry));
}

// Adds a top-level command under `root` as a stand-in; its registration function adds it under a
// parent of its own first, from which it is taken.
void add_top_level(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
                   const core::PackageCommandTreeOpts& opts, const TopLevelCommand& command) {
  cli::LazyCommand entry{.use = command.name,
                         .aliases = command.aliases,
                         .short_help = command.short_help,
                         .make = [options, opts, name = command.name, add = command.add] {
                           // A registration function can only add to a parent, so it gets a
                           // temporary one that goes away when this function returns.
                           auto parent = cli::make_command("package");
                           add(*parent, opts, *options, *options->flags_factory);
                           cli::Command* built = parent->find_child(name);
                           // An empty pointer tells the caller that the registration function
                           // added no command of this name.
                           if (built == nullptr) return cli::CommandPtr();
                           // Takes a share of the ownership before the removal, since the parent's
                           // reference may be the last one.
                           cli::CommandPtr taken = built->shared_from_this();
                           parent->remove_command(*built);
                           return taken;
                         }};
  // A command without a section gets no annotation, and so appears under no heading of
  // `group_usage`.
  if (!command.section.empty()) entry.annotations[kGroupAnnotation] = command.section;
  root.add_lazy_command(std::move(entry));
}

}  // namespace

void add_package_commands(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
                          const core::PackageCommandTreeOpts& opts,
                          const PackageCommandRegistry& registry) {
  add_group(options, root, opts, new_repository_group(), registry.repository,
            registry.repository_names);
  add_group(options, root, opts, new_installed_group(), registry.installed,
            registry.installed_names);
  add_group(options, root, opts, new_available_group(), registry.available,
            registry.available_names);
  if (registry.top_level) registry.top_level(root, opts, *options, *options->flags_factory);
  for (const TopLevelCommand& command : registry.lazy_top_level) {
    add_top_level(options, root, opts, command);
  }
}

namespace {

// The global flags of the tree, persistent on the root.
void declare_global_flags(core::TriskOptions& o, cli::Command& root,
                          const core::PackageCommandTreeOpts& opts) {
  // The flags are bound to fields of `o`, which the parser fills in later, so the record has to
  // outlive the parsing. `--color` and `--json` exist only if the tree's options ask for them.
  auto& pflags = root.persistent_flags();
  if (opts.color) pflags.bool_var(o.ui_flags.color, "color", "", true, "Set color output");
  if (opts.json) pflags.bool_var(o.ui_flags.json, "json", "", false, "Output as JSON");
  pflags.bool_var(o.ui_flags.non_interactive, "yes", "y", false, "Assume yes for any prompt");
  pflags.string_list_var(o.ui_flags.columns, "column", "", {}, "Filter to show only given columns");
  pflags.bool_var(o.logger_flags.debug, "debug", "", false, "Include debug output");
  o.kube_api_flags.set(root);
  o.kubeconfig_flags.set(root);
}

// Completion of the global flags' values and of every command's `-n`.
void add_flag_completions(const core::TriskOptions& o, cli::Command& root) {
  const core::CompletionSources sources(o.config_factory);
  root.register_flag_completion("kubeconfig", cli::file_names());
  root.register_flag_completion("kubeconfig-context", sources.context_names());
  const cli::CompletionFunc namespaces = sources.namespace_names();
  // Commands declare `--namespace` themselves, so each is asked for it and those without it are
  // passed over.
  root.for_each_command([namespaces](cli::Command& cmd) {
    if (cmd.flags().lookup("namespace") != nullptr) {
      cmd.register_flag_completion("namespace", namespaces);
    }
  });
}

// The wrappers of one command's run hook, innermost first: the trace, the group's listing of its
// subcommands, the refusal of positional arguments when names go by flags, the configuration from
// the global flags, and the flag resolution.
void wrap_run(cli::Command& cmd, const std::shared_ptr<core::TriskOptions>& shared,
              bool positional_args) {
  // a. Trace the run.
  if (cmd.run) {
    // The old hook moves into the new one, so each wrapper owns the one it calls. The steps below
    // build on this, and a later step therefore runs earlier.
    cmd.run = [o = shared, prev = std::move(cmd.run)](cli::Command& c, const cli::Args& args) {
      core::UIFuncLogger trace = o->logger->debug_func("CommandRun");
      try {
        prev(c, args);
      } catch (...) {
        // The trace is finished on failure too, and the exception goes on unchanged.
        trace.finish();
        throw;
      }
      trace.finish();
    };
  }
  // b. Commands with subcommands.
  if (cmd.has_sub_commands()) {
    // A command that brings its own argument rule or run hook keeps it. A hook set here comes
    // after step a, so this listing is not traced.
    if (!cmd.args) cmd.args = cli::arbitrary_args();
    if (!cmd.run) cmd.run = show_subcommands;
    const std::string names = visible_child_names(cmd);
    cmd.short_help += " (" + names + ")";
  }
  // c. Refuse positional arguments when names go by flags.
  if (!positional_args && !cmd.has_sub_commands()) {
    // Replaces the command's own argument rule, so that extra arguments reach the hook below and
    // get its message, which names the first of them.
    cmd.args = cli::arbitrary_args();
    if (cmd.run) {
      cmd.run = [prev = std::move(cmd.run)](cli::Command& c, const cli::Args& args) {
        if (!args.empty()) {
          throw base::errorf("command '{}' does not accept extra arguments '{}'", c.command_path(),
                             args[0]);
        }
        prev(c, args);
      };
    }
  }
  // d. Configure the UI, the logger and the client from the global flags.
  if (!cmd.run) throw base::errorf("Internal: Command '{}' does not set RunE", cmd.command_path());
  // The check above has to come first, or an empty hook would be wrapped and fail only when
  // called. Groups got their hook in step b, so it can stop only a command without subcommands,
  // and it does so while the tree is being set up.
  cmd.run = [o = shared, prev = std::move(cmd.run)](cli::Command& c, const cli::Args& args) {
    if (o->ui_flags.non_interactive) o->ui->enable_non_interactive();
    // Without `--column` the UI is left as it is, so an empty list does not mean that no columns
    // are shown.
    if (!o->ui_flags.columns.empty()) {
      std::vector<std::string> keys;
      for (const auto& name : o->ui_flags.columns) keys.push_back(core::header_key(name));
      o->ui->show_columns(std::move(keys));
    }
    o->logger->set_debug(o->logger_flags.debug);
    // Has to happen before the command's own code, which may ask the factory for a client.
    o->config_factory->configure_client(o->kube_api_flags.client_burst(), o->kube_api_flags.qps);
    prev(c, args);
  };
  // e. Resolve the resolvable flags first.
  cmd.run = [prev = std::move(cmd.run)](cli::Command& c, const cli::Args& args) {
    // Step d reads flag values, so they must be resolved before it runs; that is why this wrapper
    // is outside it.
    c.resolve_flags();
    prev(c, args);
  };
}

}  // namespace

void attach_global_flags(const std::shared_ptr<core::TriskOptions>& options, cli::Command& root,
                         core::FlagsFactory&, const core::PackageCommandTreeOpts& opts) {
  core::TriskOptions& o = *options;
  // Flags are declared before their completion is registered on the root, and both come before the
  // run hooks are wrapped.
  declare_global_flags(o, root, opts);
  add_flag_completions(o, root);

  // 1. The kubeconfig resolvers.
  o.config_factory->configure_path_resolver(
      [flag = o.kubeconfig_flags.path] { return flag->value(); });
  // The resolvers keep the flag and read its value when asked, because nothing has been parsed at
  // this point.
  o.config_factory->configure_context_resolver(
      [flag = o.kubeconfig_flags.context] { return flag->value(); });
  o.config_factory->configure_yaml_resolver(
      [flag = o.kubeconfig_flags.yaml] { return flag->value(); });

  // Flags are resolved by the wrapper below, after the TTY switch.
  root.resolve_flags_before_run = false;

  // The wrappers own the options record: it holds no command, so this makes no cycle, and it lives
  // as long as the tree.
  const bool positional_args = opts.positional_args;

  // 2. Every command, root first.
  root.for_each_command(
      [options, positional_args](cli::Command& cmd) { wrap_run(cmd, options, positional_args); });

  // 3. Leaves: `--tty`.
  root.for_each_command([shared = options](cli::Command& cmd) {
    if (cmd.has_sub_commands()) return;
    // Each command has its own value, as the default differs: true for those with the TTY
    // annotation, false for the rest. The run hook shares ownership, which keeps the value alive
    // for the parser to write to.
    auto tty = std::make_shared<bool>(false);
    cmd.flags().bool_var(*tty, "tty", "", cmd.annotations.contains(kTTYByDefaultAnnotation),
                         "Force TTY-like output");
    // The outermost wrapper, so the UI knows about the TTY before flags are resolved, which may
    // already use the UI. `prev` cannot be empty, because `wrap_run` throws for a command without
    // a hook.
    cmd.run = [o = shared, tty, prev = std::move(cmd.run)](cli::Command& c, const cli::Args& args) {
      o->ui_flags.tty = *tty;
      o->ui->enable_tty(*tty);
      prev(c, args);
    };
  });
}

std::shared_ptr<core::TriskOptions> attach_trisk_package_command_tree(
    cli::Command& root, std::shared_ptr<plugin::ui::ConfUI> ui,
    const core::PackageCommandTreeOpts& opts, std::shared_ptr<core::ConfigFactory> config_factory,
    std::shared_ptr<core::DepsFactory> deps_factory, const PackageCommandRegistry& registry) {
  auto options = std::make_shared<core::TriskOptions>(opts.binary_name);
  options->ui = ui;
  options->logger = std::make_shared<core::UILogger>(ui);
  options->config_factory = std::move(config_factory);
  options->deps_factory = std::move(deps_factory);
  // Reads the factories from `options`, because the parameters have been moved from by now.
  options->flags_factory =
      std::make_shared<core::FlagsFactory>(options->config_factory, options->deps_factory);
  // Commands come first because the next call walks the tree to wrap them. The flags factory must
  // already be set, since a group without names is built right here.
  add_package_commands(options, root, opts, registry);
  attach_global_flags(options, root, *options->flags_factory, opts);
  return options;
}

std::shared_ptr<core::TriskOptions> attach_trisk_package_command_tree(
    cli::Command& root, std::shared_ptr<plugin::ui::ConfUI> ui,
    const core::PackageCommandTreeOpts& opts, const PackageCommandRegistry& registry) {
  auto config = std::make_shared<core::ConfigFactoryImpl>();
  // Takes copies of `config` and `ui` before both are moved into the call below, so the
  // dependencies and the tree share the same two objects.
  auto deps = std::make_shared<core::DepsFactoryImpl>(config, ui);
  return attach_trisk_package_command_tree(root, std::move(ui), opts, std::move(config),
                                           std::move(deps), registry);
}

}  // namespace trisk::cmd
