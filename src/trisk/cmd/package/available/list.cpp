/*
 * Implements the `list` command: new_list_cmd() binds the flags to the fields of a shared
 * ListOptions, complete() takes the package name from the arguments, and run() chooses between a
 * summary of packages and a list of versions. Both listings turn each object handed over by
 * list_items() into one table row and print the table once at the end. Their cells come from two
 * helpers that let rows share storage, which keeps long lists cheap in allocations.
 */
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "apis/datapackaging.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "kube/typed.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/package/available/available.h"
#include "trisk/cmd/package/available/decode.h"

namespace trisk::cmd::package::available {

namespace ui = plugin::ui;

// An unset time gives "-". The seconds are widened to the system clock's own time point before
// formatting.
std::string released_at_text(const std::optional<std::chrono::sys_seconds>& released_at) {
  if (!released_at) return "-";
  return base::format_long(std::chrono::system_clock::time_point(*released_at));
}

// `columns` is kept as a pointer, not copied: the vector has to outlive the options, and what it
// holds when the listing runs is what counts.
std::shared_ptr<ListOptions> new_list_options(std::shared_ptr<plugin::ui::UI> ui,
                                              std::shared_ptr<core::DepsFactory> deps_factory,
                                              const core::PackageCommandTreeOpts& tree_opts,
                                              const std::vector<std::string>& columns) {
  auto o = std::make_shared<ListOptions>();
  o->ui = std::move(ui);
  o->deps_factory = std::move(deps_factory);
  o->tree_opts = tree_opts;
  o->columns = &columns;
  return o;
}

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o,
                             const core::FlagsFactory& flags_factory) {
  // At most one argument is accepted, so complete() needs to look at args[0] only.
  auto cmd = core::new_leaf_command({.use = "list or list PACKAGE_NAME",
                                     .aliases = {"l", "ls"},
                                     .short_help = "List available packages in a namespace",
                                     .table = true,
                                     .args = cli::maximum_n_args(1)});
  cmd->example = core::Examples{
      {
          {"List packages available on the cluster", {"package", "available", "list"}},
          {"List packages available on the cluster with their short "
           "descriptions",
           {"package", "available", "list", "--wide"}},
          {"List all available package versions with release dates",
           {"package", "available", "list", "--summary=false"}},
          {"List packages available in all namespaces", {"package", "available", "list", "-A"}},
          {"List all available versions of a package",
           {"package", "available", "list", kExamplePackageName}},
      }}.description("", o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, flags_factory, o->tree_opts);
  cmd->flags().bool_var(o->all_namespaces, "all-namespaces", "A", false,
                        "List available packages in all namespaces");
  // On by default, so a plain `list` shows one row per package and `--summary=false` is needed to
  // get the versions of all packages.
  cmd->flags().bool_var(o->summary, "summary", "", true, "Show summarized list of packages");
  cmd->flags().bool_var(o->wide, "wide", "", false, "Show additional info");
  core::bind_steps(*cmd, o);
  return cmd;
}

// Without an argument `name` is left as it is; run() and list_versions() take an empty name to
// mean that no package was chosen.
void ListOptions::complete(const cli::Args& args) {
  if (!args.empty()) name = args[0];
}

// A package name outweighs the summary flag: `list web.example.com` lists versions although
// `summary` is still true.
void ListOptions::run() {
  if (summary && name.empty()) {
    list_summaries();
  } else {
    list_versions();
  }
}

namespace {

// Namespace cells: the API lists objects grouped by namespace, so consecutive rows share one cell.
class NamespaceCells {
 public:
  ui::ValuePtr cell(std::string ns) {
    // The test of last_ matters for the first row: ns_ starts out empty, so an empty first
    // namespace would compare equal and a null cell would be returned. For the namespaces a, a, b
    // two cells are made.
    if (!last_ || ns != ns_) {
      ns_ = std::move(ns);
      last_ = core::new_value_namespace(ns_);
    }
    return last_;
  }

 private:
  std::string ns_;
  ui::ValuePtr last_;
};

// A text cell whose bytes live in the store of `Cells`.
class TextCell : public ui::Value {
 public:
  // Keeps a view only, so the bytes have to outlive the cell; Cells::text() ensures this by
  // copying them into the same store first.
  explicit TextCell(std::string_view s) : s_(s) {}
  std::string string() const override { return std::string(s_); }

 private:
  std::string_view s_;
};

// The cells of a long list, kept in one store that the table's rows share: a cell points into the
// store instead of being an allocation with a reference count of its own, and a text cell's bytes
// sit in the store's blocks instead of a string of their own.
class Cells {
 public:
  ui::ValuePtr text(std::string_view s) {
    store_->texts.emplace_back(store_->keep(s));
    // The pointer shares ownership of the whole store while pointing at one cell, so the store
    // lives until the last such cell pointer is gone, even after the Cells object itself.
    return ui::ValuePtr(store_, &store_->texts.back());
  }
  ui::ValuePtr semver(std::string s) {
    store_->versions.emplace_back(std::move(s));
    return ui::ValuePtr(store_, &store_->versions.back());
  }

 private:
  struct Store {
    static constexpr size_t kBlock = size_t{64} * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;  // the first free byte of the last block
    size_t free = 0;       // bytes left in the last block
    // Deques, because growing one at the end leaves its elements in place; a vector would move
    // them and break the pointers already handed out.
    std::deque<TextCell> texts;
    std::deque<core::ValueSemver> versions;

    // A copy of `s` in the blocks; a block is never resized, so earlier copies stay in place.
    std::string_view keep(std::string_view s) {
      // Empty text needs no bytes, so it never starts a block.
      if (s.empty()) return {};
      // Text that does not fit starts a new block and the rest of the old one stays unused: with
      // 100 bytes free, a text of 300 opens a block of 65536 and leaves 65236. Text longer than
      // kBlock gets a block of exactly its size, which leaves 0 free.
      if (s.size() > free) {
        const size_t size = std::max(kBlock, s.size());
        // The bytes are left uninitialized, which is fine as only parts already written are handed
        // out as views.
        blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        next = blocks.back().get();
        free = size;
      }
      char* at = next;
      std::copy(s.begin(), s.end(), at);
      next += s.size();
      free -= s.size();
      return {at, s.size()};
    }
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace

void ListOptions::list_summaries() {
  std::string ns = all_namespaces ? "" : namespace_flags.name;
  auto client = deps_factory->package_client();
  ui::Table table;
  // The third field hides a column: Namespace unless all namespaces are listed, Short description
  // unless `--wide` is given.
  table.header = {{"namespace", "Namespace", !all_namespaces},
                  {"name", "Name", false},
                  {"display_name", "Display name", false},
                  {"short_description", "Short description", !wide}};
  NamespaceCells namespaces;
  Cells cells;
  // A hidden column is shown only when `--column` names it: without, its cells are not kept.
  bool keep_descriptions = wide || !columns->empty();
  // One empty cell shared by the rows whose description is not kept.
  auto no_description = ui::new_value_string("");
  list_items(*client.data_v1alpha1().package_metadatas(ns), {}, [&](const nlohmann::json& pm) {
    table.rows.push_back({namespaces.cell(text_at(pm, {"metadata", "namespace"})),
                          cells.text(text_at(pm, {"metadata", "name"})),
                          cells.text(text_at(pm, {"spec", "displayName"})),
                          keep_descriptions ? cells.text(text_at(pm, {"spec", "shortDescription"}))
                                            : no_description});
  });
  core::print_table(*ui, *columns, table);
}

// Lists one row per version, either of the named package or, when the name is empty, of all
// packages in the chosen scope.
void ListOptions::list_versions() {
  std::string ns = all_namespaces ? "" : namespace_flags.name;
  auto client = deps_factory->package_client();
  kube::ListOptions options;
  // The filter is part of the request, so the callback below does no matching of its own.
  if (!name.empty()) options.field_selector = "spec.refName=" + name;
  ui::Table table;
  table.header = {{"namespace", "Namespace", !all_namespaces},
                  {"name", "Name", false},
                  {"version", "Version", false},
                  {"released_at", "Released at", false}};
  NamespaceCells namespaces;
  Cells cells;
  // The Name column reads `spec.refName`, the field the selector filters on, not the object's own
  // `metadata.name`.
  list_items(*client.data_v1alpha1().packages(ns), options, [&](const nlohmann::json& pkg) {
    table.rows.push_back({namespaces.cell(text_at(pkg, {"metadata", "namespace"})),
                          cells.text(text_at(pkg, {"spec", "refName"})),
                          cells.semver(text_at(pkg, {"spec", "version"})),
                          cells.text(released_at_cell(pkg))});
  });
  core::print_table(*ui, *columns, table);
}

}  // namespace trisk::cmd::package::available
