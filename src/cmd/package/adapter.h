#pragma once
// The output adapter and the process entry of jex-package. `AdapterUI` is the innermost UI layer:
// it drops the "Target cluster" notice and renders tables as the command's `--output` asks (table,
// listtable, yaml, json). A command that prints one table gets it as a JSON array written as it
// goes; one annotated as printing several tables (`table: several`) gets them collected and printed
// once after the command (`flush_json`) as one object: the first table's first row with the rows of
// the others as "releases".
// `invoke` builds the UI stack (configurable UI over padding UI over adapter), attaches the package
// tree and gives every command annotated "table" the `--output`/`-o` flag.

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "plugin/plugin.h"
#include "plugin/ui/layers.h"
#include "plugin/ui/writer_ui.h"
#include "trisk/cmd/tree.h"

namespace cmd::package {

class AdapterUI : public plugin::ui::WriterUI {
 public:
  using WriterUI::WriterUI;
  static std::shared_ptr<AdapterUI> standard();

  // `several_tables`: collect the JSON tables for `flush_json` instead of writing the one table
  // as it comes.
  void set_output_format(std::string format, bool several_tables = true) {
    output_format_ = std::move(format);
    several_tables_ = several_tables;
    streamed_ = false;
  }
  const std::string& output_format() const { return output_format_; }
  // Prints the collected JSON tables when the output format is "json" ("[]" when a one-table
  // command printed none).
  void flush_json();

  void print_line(std::string_view text) override;
  void print_table(const plugin::ui::Table& table) override;

  using JSONTable = std::vector<std::map<std::string, std::string>>;
  const std::vector<JSONTable>& tables() const { return tables_; }

 private:
  std::string output_format_;
  bool several_tables_ = true;
  bool streamed_ = false;
  std::vector<JSONTable> tables_;
};

// Adds `--output`/`-o` to every command annotated "table" below `cmd`; its pre-run hook stores the
// format in the adapter and its post-run hook flushes the JSON.
void set_output_format_flag(cli::Command& cmd, const std::shared_ptr<AdapterUI>& adapter);

// What `invoke` built; it must outlive the command run.
struct Invocation {
  std::shared_ptr<AdapterUI> adapter;
  std::shared_ptr<plugin::ui::PaddingUI> padding;
  std::shared_ptr<plugin::ui::ConfUI> ui;
  std::shared_ptr<trisk::cmd::core::TriskOptions> options;
};

// The tree options of this plugin: binary name "jex", positional arguments.
trisk::cmd::core::PackageCommandTreeOpts tree_opts();

Invocation invoke(plugin::Plugin& plugin);
// The same over a given adapter and command registry (tests).
Invocation invoke(plugin::Plugin& plugin, std::shared_ptr<AdapterUI> adapter,
                  const trisk::cmd::PackageCommandRegistry& registry);

// The plugin's descriptor with the build-stamped version and revision.
std::shared_ptr<plugin::PluginDescriptor> descriptor();

// The whole process: builds the plugin (an invalid descriptor is logged as fatal: "[x] : ..." and
// status 1), invokes it and runs one command. Returns the exit status.
int run_main(const std::shared_ptr<plugin::PluginDescriptor>& descriptor, const cli::Args& args);

}  // namespace cmd::package
