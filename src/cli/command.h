#pragma once
// Commands of a command-line tree: use line, help texts, examples, aliases, hidden and deprecated
// commands, annotations, positional-argument rules, pre-run/run/post-run hooks (and persistent ones
// inherited by children) that fail by throwing base::Error, local and persistent flags, lookup by
// name or alias, walking the tree, help and usage rendering (default layout, templates with
// registered functions, or a callback per command), the automatic help flag and `help` command,
// the `completion` command with its dynamic entry point, and `execute`, which runs one command and
// returns the exit status.
//
// A child may be lazy (`add_lazy_command`): a stand-in with its name, aliases, short help and
// annotations that listings show, built by its factory when the command line walks to it or a
// walker of the tree (children(), commands(), visit(), deep_copy()) reaches it. So a run builds
// only the commands on its path, and `for_each_command` decorates the rest when they are built.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/flags.h"

namespace cli {

class Command;
using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;

// Hooks receive the command that runs and its positional arguments; they fail by throwing
// base::Error.
using Hook = std::function<void(Command&, const Args&)>;
// Positional-argument rules throw base::Error when the arguments do not fit.
using ArgsRule = std::function<void(const Command&, const Args&)>;

// "accepts 0 arg(s)"-style rules with the conventional texts.
ArgsRule no_args();                     // unknown command "x" for "a b"
ArgsRule arbitrary_args();              // anything
ArgsRule exact_args(int n);             // accepts 1 arg(s), received 0
ArgsRule maximum_n_args(int n);         // accepts at most 1 arg(s), received 2
ArgsRule minimum_n_args(int n);         // requires at least 1 arg(s), only received 0
ArgsRule range_args(int min, int max);  // accepts between 1 and 2 arg(s), received 3
ArgsRule only_valid_args();             // invalid argument "x" for "a b"
ArgsRule match_all(std::vector<ArgsRule> rules);

// Shell completion results.
enum CompletionDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,  // the completions are file extensions to filter on
  kCompFilterDirs = 16,    // complete directory names (below the one completion, if any)
  kCompKeepOrder = 32,
};
struct Completions {
  // "value" or "value\tdescription".
  std::vector<std::string> values;
  int directive = kCompDefault;
};
// Computes completions for the word being typed, given the command and the arguments before it.
using CompletionFunc =
    std::function<Completions(Command&, const Args& args, std::string_view to_complete)>;

// Values and functions of usage/help templates.
using TemplateValue = std::variant<std::string, std::int64_t, bool, const Command*>;
using TemplateFunc = std::function<TemplateValue(const std::vector<TemplateValue>&)>;
// Registers a template function for all templates of the process (replacing one of that name).
void add_template_func(std::string name, TemplateFunc fn);
// Renders a template against a command. The language: literal text and actions "{{ ... }}"
// holding a pipeline of commands separated by "|", each a function name with arguments or a
// single operand; operands are ".", ".Field" (see `Command::template_field`), string literals
// and integers. The result of a stage is the last argument of the next. Throws base::Error for
// unknown functions or fields and malformed actions.
std::string render_template(std::string_view text, const Command& cmd);

// The annotation whose value replaces the root's name as the first word of every command path.
inline constexpr std::string_view kCommandDisplayNameAnnotation = "cli.display-name";
// Flag annotation marking a required flag (see `Command::mark_flag_required`).
inline constexpr std::string_view kRequiredFlagAnnotation = "cli.required-flag";

// Settings of the default completion command (read on the root).
struct CompletionOptions {
  bool disable_default_cmd = false;
  bool hidden_default_cmd = false;
  bool disable_descriptions = false;  // never print descriptions from `__complete`
  // The program word the generated scripts complete for (a host program running this tree names
  // itself here) and how users run the root in the help texts; both the root's name when empty.
  std::string program_name;
  std::string command_line;
};

// Names of the hidden dynamic-completion entry points.
inline constexpr std::string_view kCompleteCmdName = "__complete";
inline constexpr std::string_view kCompleteNoDescCmdName = "__completeNoDesc";

// A child built on first need (see `Command::add_lazy_command`). The listing fields must be what
// the built command shows in its parent's listings.
struct LazyCommand {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::map<std::string, std::string> annotations;
  bool hidden = false;
  // Builds the command (with its own children); it takes the stand-in's place.
  std::function<CommandPtr()> make;
};

class Command : public std::enable_shared_from_this<Command> {
 public:
  explicit Command(std::string use = "");
  // Children that outlive the command (shared elsewhere) lose their parent link.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- The record. ----
  // Use text: the command's name, then a free-form description of its arguments.
  std::string use;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  // Extra words for which this command is suggested after an unknown command.
  std::vector<std::string> suggest_for;
  bool hidden = false;
  // Non-empty: the command still runs, prints "Command \"x\" is deprecated, <text>" and is left
  // out of help listings.
  std::string deprecated;
  std::map<std::string, std::string> annotations;
  // Positional-argument rule; none means: any arguments, except that a root with subcommands
  // refuses an unknown command word.
  ArgsRule args;
  // Static candidates for positional arguments, or a function computing them.
  std::vector<std::string> valid_args;
  CompletionFunc valid_args_function;

  // Hooks, in run order: persistent_pre_run (the nearest one on the command or its ancestors),
  // pre_run, run, post_run, persistent_post_run (nearest). A command is runnable when it has run.
  Hook persistent_pre_run;
  Hook pre_run;
  Hook run;
  Hook post_run;
  Hook persistent_post_run;

  // On failure do not print the usage / the "Error: " line (either on the failing command or on
  // the root silences it).
  bool silence_usage = false;
  bool silence_errors = false;
  // Leave " [flags]" out of the use line.
  bool disable_flags_in_use_line = false;
  // All words after the command go to the hooks as arguments; no flag parsing (and no help flag).
  bool disable_flag_parsing = false;
  // Generated Markdown pages get no generation footer (inherited from any ancestor).
  bool disable_auto_gen_tag = false;
  // Resolve resolvable flag values (local and inherited, name order) before the hooks run; on
  // failure the error of the last failing flag ends the command. Read on the root.
  bool resolve_flags_before_run = true;
  // Completion command settings; read on the root.
  CompletionOptions completion_options;

  // ---- Tree. ----
  // Adds a child (its parent becomes this command) and returns it.
  Command& add_command(CommandPtr child);
  template <typename... Rest>
  void add_commands(CommandPtr first, Rest... rest) {
    add_command(std::move(first));
    (add_command(std::move(rest)), ...);
  }
  // Adds a lazy child: until it is built, a stand-in with the entry's listing fields, runnable,
  // with no flags and no children of its own. Finding it by name or alias (find_child(), the
  // command line), or walking over the children (children(), commands(), visit(), deep_copy())
  // builds it with `make`, and the built command replaces the stand-in. Returns the stand-in.
  Command& add_lazy_command(LazyCommand entry);
  // False for the stand-in of a lazy command that is not built yet.
  bool built() const { return !make_; }
  // Removes a child (by identity); returns whether it was there.
  bool remove_command(const Command& child);
  // Children in name order (or in insertion order when sorting is off); builds lazy ones.
  std::vector<Command*> commands() const;
  const std::vector<CommandPtr>& children() const;
  // The same as they stand, lazy stand-ins included and nothing built: for help layouts, the
  // lists of names and suggestions, which read names, aliases, short help, annotations and
  // whether a child is available.
  std::vector<Command*> listed_commands() const;
  const std::vector<CommandPtr>& listed_children() const { return children_; }
  Command* parent() const { return parent_; }
  bool has_parent() const { return parent_ != nullptr; }
  Command& root();
  const Command& root() const;
  bool has_sub_commands() const { return !children_.empty(); }
  // Direct child by name or alias; nullptr when none.
  Command* find_child(std::string_view name_or_alias) const;
  // Walks from this command down the words of `args` (skipping flags), like the command line.
  // Returns the deepest command found and the remaining words; throws base::Error
  // `unknown command "x" for "a b"` (with suggestions) where the rules say so.
  std::pair<Command*, Args> find(const Args& args);
  // Depth first, this command first; builds lazy children on the way.
  void visit(const std::function<void(Command&)>& fn);
  // Calls `fn` on this command and every built descendant now (depth first, this command first),
  // and on every command of a lazy subtree below this one when it is built (the functions given
  // to this command and its ancestors, the root's first, each in the order given). `fn` must
  // not build lazy commands itself (it may read listings).
  void for_each_command(std::function<void(Command&)> fn);
  void visit_parents(const std::function<void(Command&)>& fn);
  // The help command of this command (set when help is initialised), or nullptr.
  Command* help_command() const { return help_command_; }
  void set_help_command(Command* c) { help_command_ = c; }

  // A copy of the record and the flag sets (sharing the flag objects) with recursively copied
  // children; the copy has no parent. A child whose use is exactly "help [command]" becomes the
  // copy's help command.
  CommandPtr deep_copy() const;

  // ---- Names and lines. ----
  // First word of the use text.
  std::string name() const;
  // The display-name annotation, else the name.
  std::string display_name() const;
  bool has_alias(std::string_view s) const;
  // "name, alias1, alias2".
  std::string name_and_aliases() const;
  // The parent's command path and the name; the root shows its display name.
  std::string command_path() const;
  // The parent's command path, a blank and the use text; " [flags]" appended when the command
  // has visible flags and the use text lacks "[flags]".
  std::string use_line() const;
  // max(11, the longest name among the parent's children).
  size_t name_padding() const;
  size_t command_path_padding() const;

  // ---- Classification. ----
  bool runnable() const { return static_cast<bool>(run); }
  // Not hidden, not deprecated, not its parent's help command, and runnable or with available
  // subcommands.
  bool is_available_command() const;
  // Not runnable, not hidden or deprecated, and every child is a help topic too.
  bool is_additional_help_topic_command() const;
  bool has_available_sub_commands() const;
  bool has_help_sub_commands() const;
  bool has_example() const { return !example.empty(); }

  // ---- Flags. ----
  // The command's own flags (local; also where the help flag goes).
  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  // Flags this command passes down to its descendants.
  FlagSet& persistent_flags() { return persistent_flags_; }
  const FlagSet& persistent_flags() const { return persistent_flags_; }
  // Own local and own persistent flags.
  FlagSet local_flags() const;
  // Persistent flags of the ancestors, without those shadowed by the command's own.
  FlagSet inherited_flags() const;
  FlagSet non_inherited_flags() const { return local_flags(); }
  // Everything that applies: own flags, own persistent flags, inherited persistent flags.
  FlagSet all_flags() const;
  bool has_available_flags() const;
  bool has_available_local_flags() const;
  bool has_available_inherited_flags() const;
  // A flag by name across local, own persistent and inherited persistent flags.
  Flag* flag(std::string_view name) const;
  // Whether that flag was set on the command line (false when absent).
  bool flag_changed(std::string_view name) const;
  // Marks a flag that applies to the command required (an inherited flag becomes required
  // wherever it applies): "required flag(s) \"a\", \"b\" not set".
  void mark_flag_required(std::string_view name);
  // Completion for a flag's values.
  void register_flag_completion(std::string name, CompletionFunc fn);
  const CompletionFunc* flag_completion(std::string_view name) const;
  // Adds the help flag (-h, --help, "help for <display name>") unless the command has one; the
  // shorthand is left out when -h is taken.
  void init_default_help_flag();
  // Adds the `help [command]` child to a command with subcommands unless it has one.
  void init_default_help_cmd();
  // Adds the `completion` command (bash, zsh, fish) per `completion_options` to a root with
  // subcommands, and the hidden dynamic entry points.
  void init_default_completion_cmd();
  // Calls resolve() on every resolvable flag that applies (name order); throws the error of the
  // last failing one.
  void resolve_flags();
  // Number of positional arguments before "--" on the command line, or -1.
  int args_len_at_dash() const { return args_len_at_dash_; }

  // ---- Help and usage. ----
  // Usage text: the nearest usage callback (this command or an ancestor), else the nearest usage
  // template, else the default layout.
  std::string usage_string();
  // Full help: the nearest help callback, else the nearest help template, else the long help (or
  // the short help) with trailing white space removed, a blank line, and the usage text (when
  // the command is runnable or has subcommands).
  std::string help_string();
  using TextFunc = std::function<std::string(Command&)>;
  void set_usage_func(TextFunc fn) { usage_func_ = std::move(fn); }
  void set_help_func(TextFunc fn) { help_func_ = std::move(fn); }
  void set_usage_template(std::string t) { usage_template_ = std::move(t); }
  void set_help_template(std::string t) { help_template_ = std::move(t); }
  const std::optional<std::string>& usage_template() const { return usage_template_; }
  const std::optional<std::string>& help_template() const { return help_template_; }
  // The default usage layout, ignoring callbacks and templates.
  std::string default_usage() const;
  // Fields for templates: Name, Use, Short, Long, Example, UseLine, CommandPath, DisplayName,
  // NameAndAliases, NamePadding, CommandPathPadding, Runnable, HasSubCommands,
  // HasAvailableSubCommands, HasExample, LocalFlags/InheritedFlags (their usage lines),
  // UsageString. Throws base::Error for other names.
  TemplateValue template_field(std::string_view field) const;

  // ---- Streams. ----
  // Where commands print; the root's streams (set by execute), else the process streams.
  std::ostream& out() const;
  std::ostream& err() const;
  void set_out(std::ostream* out) { out_ = out; }
  void set_err(std::ostream* err) { err_ = err; }

  // ---- Running. ----
  // Parses `argv` (without the program name; called on the root), runs one command and returns
  // the exit status: 0, or 1 after printing "Error: <text>" and, unless silenced, the usage on
  // the error stream. Help requests print the help on the output stream and return 0.
  int execute(const Args& argv, std::ostream& out, std::ostream& err);
  // The same without printing errors: returns the command that ran; a failure is thrown as
  // base::Error.
  Command& execute_c(const Args& argv);

 private:
  // Runs the command; false when its help is to be shown instead (asked for, or not runnable).
  bool execute_command(const Args& args);
  void report_failure(const std::string& message);  // on the root that executed
  void validate_required_flags() const;
  std::string suggestions_for(std::string_view word) const;
  // Builds the lazy child at `index` and returns the built command.
  Command* build_child(size_t index) const;
  void build_children() const;
  void visit_built(const std::function<void(Command&)>& fn);

  FlagSet flags_;
  FlagSet persistent_flags_;
  std::map<std::string, CompletionFunc, std::less<>> flag_completions_;
  // Mutable: building a lazy child replaces its stand-in, also through const accessors.
  mutable std::vector<CommandPtr> children_;
  // Stand-ins already replaced, kept so that pointers handed out by listings stay valid.
  mutable std::vector<CommandPtr> replaced_;
  std::function<CommandPtr()> make_;  // set on a lazy stand-in
  std::vector<std::function<void(Command&)>> build_hooks_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  TextFunc usage_func_;
  TextFunc help_func_;
  std::optional<std::string> usage_template_;
  std::optional<std::string> help_template_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  int args_len_at_dash_ = -1;
  Command* last_failed_ = nullptr;  // on the root: the command of the last execute
  bool last_find_error_ = false;
  CommandPtr complete_cmd_;  // on the root: the dynamic completion entry of the last execute
  friend struct CommandAccess;
};

// Creates a command with the given use text.
inline CommandPtr make_command(std::string use) {
  return std::make_shared<Command>(std::move(use));
}

// Whether names are sorted in listings (default true; process-wide).
void set_command_sorting(bool enabled);

}  // namespace cli
