/*
 * Turns a command's lines and tables into text, YAML or JSON and runs one plugin command for the
 * process. A table command's pre-run hook stores the `-o` value in the adapter, the command prints
 * through the UI stack, and the post-run hook writes the JSON that was held back. The collected
 * tables are not emptied by that flush, so one adapter serves one command run.
 */
#include "cmd/package/adapter.h"

#include <unistd.h>

#include <iostream>

#include "base/error.h"
#include "log/log.h"
#include "plugin/buildinfo.h"
#include "plugin/ui/table_render.h"
#include "trisk/cmd/core/interrupt.h"

namespace cmd::package {

std::shared_ptr<AdapterUI> AdapterUI::standard() {
  // The descriptor is handed over only when stdin is a terminal; a pipe or a file gives -1.
  return std::make_shared<AdapterUI>(std::cout, std::cerr, std::cin,
                                     isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
}

void AdapterUI::print_line(std::string_view text) {
  // The cluster-target notice is not shown.
  if (text.find("Target cluster") != std::string_view::npos) return;
  out() << text << '\n';
  // A failed write leaves the stream in an error state in which later writes do nothing, so the
  // state is cleared and the lost text goes to the error stream.
  if (!out()) {
    out().clear();
    error_line("UI.PrintLinef failed (message='" + std::string(text) + "')");
  }
}

void AdapterUI::print_table(const plugin::ui::Table& table) {
  if (output_format_ == "json") {
    if (several_tables_) {
      tables_.push_back(plugin::ui::table_json_rows(table));
    } else {
      // A one-table command: the array is written now. (A second table from such a command would
      // follow as an array of its own rather than be lost.)
      plugin::ui::render_json_rows(out(), table);
      // Keeps flush_json from adding a "[]" after this array.
      streamed_ = true;
    }
    return;
  }
  plugin::ui::render_table(out(), table, output_format_);
}

void AdapterUI::flush_json() {
  if (output_format_ != "json") return;
  if (!several_tables_) {
    if (!streamed_) out() << "[]\n";
    return;
  }
  // Rows are counted, not tables: two empty tables give "[]", not an object with empty "releases".
  // No tables at all also ends here, which keeps tables_[0] below from being read on an empty
  // vector.
  size_t rows = 0;
  for (const auto& t : tables_) rows += t.size();
  auto to_json = [](const JSONTable& t) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : t) list.push_back(nlohmann::json(row));
    return list;
  };
  std::string text;
  if (rows == 0) {
    text = "[]";
  } else if (tables_.size() == 1) {
    // dump throws on a string that is not valid UTF-8. The text is assigned only on success, so
    // the fallback replaces the whole document.
    try {
      text = to_json(tables_[0]).dump(2);
    } catch (const nlohmann::json::exception&) {
      text = "[]";
    }
  } else {
    try {
      nlohmann::json obj = nlohmann::json::object();
      if (!tables_[0].empty()) obj = nlohmann::json(tables_[0][0]);
      nlohmann::json releases = nlohmann::json::array();
      for (size_t i = 1; i < tables_.size(); ++i) {
        for (const auto& row : tables_[i]) releases.push_back(nlohmann::json(row));
      }
      obj["releases"] = std::move(releases);
      text = obj.dump(2);
    } catch (const nlohmann::json::exception&) {
      text = "{}";
    }
  }
  out() << text << '\n';
}

void set_output_format_flag(cli::Command& cmd, const std::shared_ptr<AdapterUI>& adapter) {
  // Lazy commands get the flag when they are built.
  cmd.for_each_command([top = &cmd, adapter](cli::Command& child) {
    if (&child == top || !child.annotations.contains("table")) return;
    // Below `cmd`, only the commands of groups of more than one command.
    for (const cli::Command* p = child.parent(); p != top; p = p->parent()) {
      if (p == nullptr || p->listed_children().size() <= 1) return;
    }
    // The flag parser writes into this string after the callback has returned; the pre-run hook's
    // copy of the pointer keeps it alive.
    auto format = std::make_shared<std::string>();
    child.flags().string_var(*format, "output", "o", "",
                             "Output format (yaml|json|table), optional");
    const bool several_tables = child.annotations.at("table") == "several";
    child.pre_run = [adapter, format, several_tables](cli::Command&, const cli::Args&) {
      adapter->set_output_format(*format, several_tables);
    };
    // A failing command does not get here, so it prints no "[]" after its error.
    child.post_run = [adapter](cli::Command&, const cli::Args&) { adapter->flush_json(); };
  });
}

trisk::cmd::core::PackageCommandTreeOpts tree_opts() {
  trisk::cmd::core::PackageCommandTreeOpts opts;
  opts.binary_name = "jex";
  opts.positional_args = true;
  opts.color = false;
  opts.json = false;
  opts.always_allow_toggling_wait = false;
  return opts;
}

Invocation invoke(plugin::Plugin& plugin, std::shared_ptr<AdapterUI> adapter,
                  const trisk::cmd::PackageCommandRegistry& registry) {
  Invocation inv;
  // Built from the inside out. Padding sits above the adapter, so it still counts a line that the
  // adapter drops.
  inv.adapter = std::move(adapter);
  inv.padding = std::make_shared<plugin::ui::PaddingUI>(inv.adapter);
  inv.ui = std::make_shared<plugin::ui::ConfUI>(inv.padding);
  inv.options =
      trisk::cmd::attach_trisk_package_command_tree(plugin.cmd(), inv.ui, tree_opts(), registry);
  // Has to follow the attach, because the flag goes to annotated commands found in the tree.
  set_output_format_flag(plugin.cmd(), inv.adapter);
  return inv;
}

Invocation invoke(plugin::Plugin& plugin) {
  return invoke(plugin, AdapterUI::standard(), trisk::cmd::default_registry());
}

std::shared_ptr<plugin::PluginDescriptor> descriptor() {
  auto d = std::make_shared<plugin::PluginDescriptor>();
  d->name = "package";
  d->description = "JEX Package management";
  d->group = "Run";
  d->version = plugin::buildinfo::version();
  d->build_sha = plugin::buildinfo::sha();
  return d;
}

int run_main(const std::shared_ptr<plugin::PluginDescriptor>& descriptor, const cli::Args& args) {
  // The log's threshold and writer exist before the tree is built.
  logging::default_logger();
  logging::writer();
  std::unique_ptr<plugin::Plugin> p;
  try {
    p = plugin::new_plugin(descriptor);
  } catch (const base::Error& e) {
    // Ends the process, so `p` is not null below.
    logging::fatal(e, "");
  }
  try {
    Invocation inv = invoke(*p);
    int status = p->execute(args, std::cout, std::cerr);
    std::cout.flush();
    // A command that a signal ended (through its error path, having said what state it left)
    // exits as a shell reports a process ended by that signal: 130 for SIGINT, 143 for SIGTERM.
    if (status != 0 && trisk::cmd::core::interrupt_signal() != 0) {
      return 128 + trisk::cmd::core::interrupt_signal();
    }
    // A command that succeeded keeps status 0 even if a signal arrived.
    return status;
  } catch (const base::Error& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace cmd::package
