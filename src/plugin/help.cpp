/*
 * Renders help text for a plugin command and reshapes command trees for documentation. When the
 * invocation context carries a mapped source path, the help shows the command as the user typed it
 * on the host, not by its place in the plugin's own tree. To do so it finds the mapped command,
 * the anchor, and works out the words that lead from there to the current command. The second half
 * applies the descriptor's command map: it copies source commands to their destinations under a
 * documentation root, and fills blank map entries from the live commands.
 */
#include "plugin/help.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "component/style.h"

namespace plugin {
namespace {

// The starting value of 11 is the minimum column width; longer names widen the column for the
// whole list.
size_t name_width(const cli::Command& cmd) {
  size_t w = 11;
  for (const auto& c : cmd.listed_children()) w = std::max(w, c->name().size());
  return w;
}

size_t command_path_width(const cli::Command& cmd) {
  size_t w = 11;
  for (const auto& c : cmd.listed_children()) w = std::max(w, c->command_path().size());
  return w;
}

// Decides between the two modes of the help text. No context, or one with an empty source path,
// means the plugin's own names are used.
bool has_source_path(const std::optional<InvocationContext>& ctx) {
  return ctx && !ctx->mapped_source_command_path().empty();
}

}  // namespace

std::vector<std::string> hierarchy_from_path(const std::string& path) { return base::fields(path); }

bool match_on_command_name(const cli::Command& cmd, const std::string& name) {
  return cmd.name() == name;
}

// Returns the command found and its parent. If only the last word is missing, the result is
// {nullptr, parent}, which tells map_command where to add it. If an earlier word is missing, both
// are null. An empty list yields `cmd` itself. The matcher judges just the last word; earlier
// words are compared by name.
std::pair<cli::Command*, cli::Command*> find_sub_command_by_hierarchy(
    cli::Command& cmd, const std::vector<std::string>& names, const CommandMatcher& matcher) {
  if (names.empty()) return {&cmd, cmd.parent()};
  for (cli::Command* child : cmd.commands()) {
    if (names.size() == 1) {
      if (matcher(*child, names[0])) return {child, &cmd};
    } else if (child->name() == names[0]) {
      // Commits to the first child with this name; later siblings are not tried if the search
      // below it fails.
      return find_sub_command_by_hierarchy(
          *child, std::vector<std::string>(names.begin() + 1, names.end()), matcher);
    }
  }
  if (names.size() == 1) return {nullptr, &cmd};
  return {nullptr, nullptr};
}

// Returns the words from the mapped command down to `cmd`, leaving out the mapped command. With
// path "cluster" and `cmd` at root > cluster > node > list, the result is {"node", "list"}. An
// empty list means `cmd` is the mapped command; nullopt means it does not lie below it, or the
// path was not found.
std::optional<std::vector<std::string>> locate_mapped_hierarchy(const std::string& path,
                                                                const cli::Command& cmd) {
  // The search takes a mutable command, but nothing is changed through this reference.
  cli::Command& root = const_cast<cli::Command&>(cmd.root());
  const cli::Command* anchor = &root;
  if (!path.empty()) {
    anchor =
        find_sub_command_by_hierarchy(root, hierarchy_from_path(path), match_on_command_name).first;
  }
  std::vector<std::string> names;
  const cli::Command* cur = &cmd;
  // Climbs towards the root and inserts at the front, so the words end up in top-down order. An
  // anchor that was not found is null, so the climb ends at the root and the check below fails.
  while (cur != anchor && cur->has_parent()) {
    names.insert(names.begin(), cur->name());
    cur = cur->parent();
  }
  if (cur != anchor) return std::nullopt;
  return names;
}

// Variant for callers that cannot go on without a location: it throws where
// locate_mapped_hierarchy returns nullopt.
std::vector<std::string> hierarchy_from_mapped_command_path(const std::string& path,
                                                            const cli::Command& cmd) {
  std::optional<std::vector<std::string>> names = locate_mapped_hierarchy(path, cmd);
  if (!names) throw base::errorf("fail to locate mapped command path '{}'", path);
  return std::move(*names);
}

// Builds the usage line from what the user typed, followed by the words below the mapped command.
// Commands outside the mapped subtree show the invocation alone.
std::string use_line_ex(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (!has_source_path(ctx)) return cmd.use_line();
  std::optional<std::vector<std::string>> located =
      locate_mapped_hierarchy(ctx->mapped_source_command_path(), cmd);
  if (!located) return ctx->cli_invocation_string();
  std::vector<std::string> names = std::move(*located);
  const std::string invocation = ctx->cli_invocation_string();
  if (!names.empty()) {
    // The last word is the command's own name; replacing it with `use` keeps the argument hints,
    // so "get" becomes "get NAME".
    if (cmd.use.starts_with(names.back())) names.back() = cmd.use;
    return invocation + " " + base::join(names, " ");
  }
  const std::string name = cmd.name();
  // Here `cmd` is the mapped command, so the invocation takes the place of its name: `use` "list
  // [flags]" invoked as "cluster ls" gives "cluster ls [flags]".
  if (cmd.use.starts_with(name)) return invocation + cmd.use.substr(name.size());
  return invocation;
}

std::string command_path_ex(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (has_source_path(ctx)) return ctx->cli_invocation_string();
  return cmd.command_path();
}

// Picks the leading name in order: the display-name annotation, then the invoked name, then the
// command's own name.
std::string aliases_with_mapped_name(const cli::Command& cmd,
                                     const std::optional<InvocationContext>& ctx) {
  std::string name;
  auto it = cmd.annotations.find(std::string(cli::kCommandDisplayNameAnnotation));
  if (it != cmd.annotations.end()) {
    name = it->second;
  } else {
    name = cmd.name();
    if (has_source_path(ctx)) {
      std::optional<std::vector<std::string>> names =
          locate_mapped_hierarchy(ctx->mapped_source_command_path(), cmd);
      // An empty list means `cmd` is the mapped command itself. Its subcommands were not renamed
      // by the mapping and keep their own names.
      if (names && names->empty()) name = ctx->invoked_command_name();
    }
  }
  std::vector<std::string> parts{name};
  parts.insert(parts.end(), cmd.aliases.begin(), cmd.aliases.end());
  return base::join(parts, ", ");
}

// Later sections start with a newline, so a blank line separates them whichever ones are left out.
std::string format_usage_help_section(const cli::Command& cmd,
                                      const std::optional<InvocationContext>& ctx) {
  std::string out = component::bold("Usage:") + "\n";
  if (cmd.runnable()) out += build_invocation_string({"  jex", use_line_ex(cmd, ctx)}) + "\n";
  if (cmd.has_available_sub_commands()) {
    if (cmd.runnable()) out += "\n";
    out += build_invocation_string({"  jex", command_path_ex(cmd, ctx), "[command]"}) + "\n";
  }
  if (!cmd.aliases.empty()) {
    out += "\n" + component::bold("Aliases:") + "\n  " + aliases_with_mapped_name(cmd, ctx) + "\n";
  }
  if (cmd.has_example()) {
    out += "\n" + component::bold("Examples:") + "\n  " + cmd.example + "\n";
  }
  if (cmd.has_available_sub_commands()) {
    out += "\n" + component::bold("Available Commands:") + "\n";
    const size_t width = name_width(cmd);
    for (cli::Command* c : cmd.listed_commands()) {
      // The listing can hold commands that are not available; they are skipped here, and help
      // topics get their own section below.
      if (!c->is_available_command()) continue;
      out += "  " + component::rpad(c->name(), width) + " " + c->short_help + "\n";
    }
  }
  if (cmd.has_available_local_flags()) {
    // Trailing space is trimmed and one newline added, so the gap before the next section stays
    // the same.
    out += "\n" + component::bold("Flags:") + "\n" +
           std::string(base::trim_right_space(cmd.local_flags().flag_usages())) + "\n";
  }
  if (cmd.has_available_inherited_flags()) {
    out += "\n" + component::bold("Global Flags:") + "\n" +
           std::string(base::trim_right_space(cmd.inherited_flags().flag_usages())) + "\n";
  }
  if (cmd.has_help_sub_commands()) {
    out += "\n" + component::bold("Additional help topics:") + "\n";
    const size_t width = command_path_width(cmd);
    for (cli::Command* c : cmd.listed_commands()) {
      if (!c->is_additional_help_topic_command()) continue;
      out += "  " + component::rpad(c->command_path(), width) + " " + c->short_help + "\n";
    }
  }
  return out;
}

std::string format_help_footer(const cli::Command& cmd,
                               const std::optional<InvocationContext>& ctx) {
  if (!cmd.has_available_sub_commands()) return "";
  const std::string path = command_path_ex(cmd, ctx);
  const std::string tail = "[command] --help\" for more information about a command.";
  // Such a path already starts with the host's name, so adding "jex" again would double it.
  if (cmd.command_path().starts_with("jex ")) return "\nUse \"" + path + " " + tail + "\n";
  return "\n" + build_invocation_string({"Use \"jex", path, tail}) + "\n";
}

std::string print_help(const cli::Command& cmd) {
  // Fetched once, so that the body and the footer describe the same invocation.
  const auto ctx = get_invocation_context();
  return format_usage_help_section(cmd, ctx) + format_help_footer(cmd, ctx);
}

cli::CommandPtr deep_copy(const cli::Command& cmd) { return cmd.deep_copy(); }

void clone_child_commands(cli::Command& cmd) {
  // Works on a copy of the list, because the loop removes and adds children. The copied pointers
  // also keep a child alive until it has been cloned.
  std::vector<cli::CommandPtr> children = cmd.children();
  for (const auto& child : children) {
    cmd.remove_command(*child);
    cmd.add_command(child->deep_copy());
  }
}

// Follows the path word by word and returns null at the first word without a child. An empty path
// returns `root`.
cli::Command* get_source_command_by_path(cli::Command& root, const std::string& path) {
  cli::Command* cur = &root;
  for (const auto& word : hierarchy_from_path(path)) {
    cur = cur->find_child(word);
    if (!cur) return nullptr;
  }
  return cur;
}

// Places `copy` at the destination path, creating missing parents on the way. For "cluster backup
// create" it tries one, two, then three words: absent "cluster" and "backup" become bare commands,
// and the copy lands as "create". If the full destination already exists, that command stays and
// the copy is not added.
void map_command(cli::Command& doc_root, const cli::CommandPtr& copy,
                 const CommandMapEntry& entry) {
  if (entry.destination_command_path.empty()) return;
  const auto words = hierarchy_from_path(entry.destination_command_path);
  for (size_t i = 1; i <= words.size(); ++i) {
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(i));
    auto [found, parent] = find_sub_command_by_hierarchy(doc_root, prefix, match_on_command_name);
    if (!parent) return;
    if (found) continue;
    const std::string& last = words[i - 1];
    if (i < words.size()) {
      parent->add_command(cli::make_command(last));
      continue;
    }
    // The copy is shown even when its source is hidden.
    copy->hidden = false;
    if (!entry.description.empty()) copy->short_help = entry.description;
    if (!entry.aliases.empty()) {
      // The destination word leads the list, and the entry's aliases replace those copied from the
      // source.
      std::vector<std::string> aliases{last};
      aliases.insert(aliases.end(), entry.aliases.begin(), entry.aliases.end());
      copy->aliases = std::move(aliases);
    }
    const std::string old_name = copy->name();
    // Swaps the name at the front of `use` and keeps the rest: "list NAME" mapped to "ls" becomes
    // "ls NAME". The min() keeps the offset within the string, since substr() throws past its end.
    copy->use = last + copy->use.substr(std::min(old_name.size(), copy->use.size()));
    parent->add_command(copy);
  }
}

void rebuild_jex_command_tree(cli::Command& doc_root, const cli::CommandPtr& plugin_root,
                              const PluginDescriptor& descriptor) {
  doc_root.add_command(plugin_root);
  if (descriptor.command_map.empty()) return;
  std::vector<CommandMapEntry> entries = descriptor.command_map;
  // Descending order handles "a b" before "a" and puts the empty path, the plugin root, last. The
  // stable sort keeps entries with the same source in descriptor order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.source_command_path > b.source_command_path;
  });
  for (const auto& entry : entries) {
    cli::Command* source =
        entry.source_command_path.empty()
            ? plugin_root.get()
            : get_source_command_by_path(*plugin_root, entry.source_command_path);
    if (!source) continue;
    map_command(doc_root, source->deep_copy(), entry);
    // Once the root itself is mapped, its original is hidden so that the docs favour the mapped
    // copy.
    if (source == plugin_root.get()) plugin_root->hidden = true;
  }
}

// Changes the descriptor in place but fills only blank fields, so values set by the plugin win.
// Entries for the root, or with a source that cannot be found, stay as they are.
void update_command_level_map_entries(cli::Command& cmd, PluginDescriptor& descriptor) {
  for (auto& entry : descriptor.command_map) {
    if (entry.source_command_path.empty()) continue;
    cli::Command* found = get_source_command_by_path(cmd, entry.source_command_path);
    if (!found) continue;
    if (entry.aliases.empty()) entry.aliases = found->aliases;
    if (entry.description.empty()) entry.description = found->short_help;
  }
}

}  // namespace plugin
