/*
 * Lists installed packages, shows one of them or its values, and follows the app that belongs to
 * one. Each command builder ties its flags to a shared options object, whose run() then reads
 * them, asks a client from deps_factory and prints through ui. The list turns each arriving item
 * into a compact row and hands the rows to the table as a source, so that cells are put together
 * only when a writer asks for them. Showing one package decodes the whole record instead, and
 * following checks the app's owner before it starts to tail.
 */
#include "trisk/cmd/package/installed/read_commands.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "kube/list_pages.h"
#include "trisk/cmd/app/app_tailer.h"
#include "trisk/cmd/core/examples.h"
#include "trisk/cmd/core/interrupt.h"
#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/text_util.h"
#include "trisk/cmd/package/installed/list_row.h"
#include "trisk/cmd/package/installed/resources/annotations.h"

namespace trisk::cmd::package::installed {
namespace {

using kube::Json;
using plugin::ui::new_value_string;

// A hidden column keeps its position: rows still supply a cell for it, and sort_by counts it.
plugin::ui::Header header(const char* title, bool hidden = false) {
  return {core::header_key(title), title, hidden};
}

// One cell per distinct text, made on first use and known by its index. The text asked for last is
// looked at first: neighbouring rows mostly share theirs.
class SharedCells {
 public:
  using Make = std::function<plugin::ui::ValuePtr(std::string_view)>;
  // make is called once for each distinct text, not once for each row, so it must depend on the
  // text alone.
  explicit SharedCells(Make make) : make_(std::move(make)) {}
  // last_ points into this object's own map; a copied object would go on pointing into the map of
  // the original.
  SharedCells(const SharedCells&) = delete;
  SharedCells& operator=(const SharedCells&) = delete;

  // Tries the last text, then the map, and only then makes a cell. For the texts a, a, b, a it
  // returns 0, 0, 1, 0 and calls make_ twice. Cells are never removed or reordered, so an index
  // stays good for the life of the object.
  uint32_t index(std::string_view text) {
    if (last_ != nullptr && last_->first == text) return last_->second;
    // The map's transparent comparison (std::less<>) lets it be searched by string_view, without
    // building a string for each lookup.
    auto it = indices_.find(text);
    if (it == indices_.end()) {
      // Checked before the cell is added, so that the cast below cannot wrap around and give a new
      // text the index of an older one.
      if (cells_.size() >= std::numeric_limits<uint32_t>::max()) {
        throw base::Error("Too many distinct texts in one column");
      }
      // The cell goes in first, so its index is the new size less one. The key is a copy of the
      // text, because the view may point into a parsed item that does not outlast the call.
      cells_.push_back(make_(text));
      it = indices_.emplace(std::string(text), static_cast<uint32_t>(cells_.size() - 1)).first;
    }
    // Entries of a std::map stay where they are when others are inserted, and nothing here erases,
    // so the pointer holds until the next lookup replaces it.
    last_ = &*it;
    return it->second;
  }
  // The index must come from index() of this same object; it is not checked. The reference lasts
  // only until a new text makes the vector grow.
  const plugin::ui::ValuePtr& cell(uint32_t index) const { return cells_[index]; }

 private:
  Make make_;
  std::vector<plugin::ui::ValuePtr> cells_;
  std::map<std::string, uint32_t, std::less<>> indices_;
  const std::pair<const std::string, uint32_t>* last_ = nullptr;
};

// The rows of the list held compactly, as the table's row source: the names one after the other in
// one text, every other cell as its index among the shared cells of its column (texts that repeat
// from row to row: namespaces, package names, versions, statuses, messages), so that a long list
// costs little more than its names. A row's cells are made only while a writer looks at it.
class InstalledRows final : public plugin::ui::RowSource {
 public:
  // Copies what it needs, so the row's views need to be valid only during the call. Names are
  // joined without a separator and found again by their ends: "web" then "db" gives "webdb" with
  // ends 3 and 5. Each call adds one entry to name_ends_ and one to rows_, which row() relies on.
  void add(const ListRow& row) {
    names_.append(row.name);
    name_ends_.push_back(names_.size());
    rows_.push_back(
        {{namespaces_.index(row.namespace_), package_names_.index(row.package_name),
          versions_.index(row.version), statuses_[row.status_error ? 1 : 0].index(row.status),
          messages_.index(row.message)},
         row.status_error});
  }

  size_t size() const override { return rows_.size(); }

  // Fills cells in the order of the header in ListOptions::run; a column added or moved there must
  // be changed here too. The vector is cleared first, so a caller can pass the same one for each
  // row. i must be below size().
  void row(size_t i, std::vector<plugin::ui::ValuePtr>& cells) const override {
    const CompactRow& r = rows_[i];
    // A name starts where the one before it ends. With ends 3 and 5, row 1 starts at 3 and is 5 -
    // 3 = 2 characters long.
    const size_t name_start = i == 0 ? 0 : name_ends_[i - 1];
    cells.clear();
    cells.push_back(namespaces_.cell(r.cells[0]));
    cells.push_back(new_value_string(names_.substr(name_start, name_ends_[i] - name_start)));
    cells.push_back(package_names_.cell(r.cells[1]));
    cells.push_back(versions_.cell(r.cells[2]));
    // Must pick the same cache as add() did: the two number their texts separately, so an index
    // from one means nothing in the other.
    cells.push_back(statuses_[r.status_error ? 1 : 0].cell(r.cells[3]));
    cells.push_back(messages_.cell(r.cells[4]));
  }

 private:
  static plugin::ui::ValuePtr string_cell(std::string_view s) {
    return new_value_string(std::string(s));
  }
  // The flag is part of the cell, so plain and error statuses need a cache each; with a shared
  // one, the first use of a text would fix its flag for later rows. SharedCells can be neither
  // copied nor moved, and returning it works because the object is built directly in the member it
  // initialises.
  static SharedCells status_cells(bool error) {
    return SharedCells([error](std::string_view s) {
      return plugin::ui::ValuePtr(
          std::make_shared<plugin::ui::ValueFmt>(new_value_string(std::string(s)), error));
    });
  }

  // Indices of the namespace, package name, version, status and message cells.
  struct CompactRow {
    std::array<uint32_t, 5> cells;
    bool status_error;
  };

  std::string names_;
  std::vector<size_t> name_ends_;
  std::vector<CompactRow> rows_;
  SharedCells namespaces_{
      [](std::string_view item_ns) { return core::new_value_namespace(item_ns); }};
  SharedCells package_names_{string_cell};
  SharedCells versions_{string_cell};
  SharedCells statuses_[2] = {status_cells(false), status_cells(true)};
  // The cache is keyed by the full message, not the shortened one, so two messages that differ
  // only in the part cut off still get a cell each.
  SharedCells messages_{[](std::string_view m) {
    return plugin::ui::ValuePtr(core::new_value_truncated(new_value_string(std::string(m)), 50));
  }};
};

}  // namespace

void ListOptions::run() {
  plugin::ui::Table table;
  // An empty namespace makes the request cover all of them.
  const std::string ns = all_namespaces ? std::string() : namespace_flags.name;
  table.title = all_namespaces ? "Installed packages in all namespaces"
                               : fmt::format("Installed packages in namespace '{}'", ns);
  table.header = {header("Namespace", !all_namespaces),
                  header("Name"),
                  header("Package Name"),
                  header("Package Version"),
                  header("Status"),
                  header("Message", !wide)};
  // Positions in the header above: namespace, then name. The namespace counts as column 0 even
  // while it is hidden.
  table.sort_by = {{0, true}, {1, true}};
  auto installs = deps_factory->plonctrl_client().packaging_v1alpha1().package_installs(ns);
  // Items are read straight into their rows as they arrive (list_row.h), and only the rows' compact
  // form is kept.
  auto rows = std::make_shared<InstalledRows>();
  // Reused for the whole list: add() has copied a row's texts before the next item can overwrite
  // them.
  OwnedListRow fallback;
  kube::list_paged_elements(
      *installs, {}, [&](simdjson::dom::element item) { rows->add(list_row(item, fallback)); });
  table.row_source = std::move(rows);
  core::print_table(*ui, column_names(), table);
}

// Refuses each ambiguous case with its own error instead of choosing: no values entry, several
// entries, an entry that is no Secret reference, or a Secret with several keys. The Secret is
// looked up in the namespace of the installation, and its single key is taken whatever its name.
std::string get_secret_data(const apis::PackageInstall& p, kube::CoreClientset& core) {
  const auto& values = p.spec.values;
  if (values.empty()) {
    throw base::errorf(
        "No values have been supplied to package installation '{}' in namespace '{}'",
        p.metadata.name, p.metadata.namespace_);
  }
  if (values.size() > 1) throw base::errorf("Expected 1 values reference, found {}", values.size());
  if (!values[0].secret_ref) throw base::Error("Values do not reference a Secret");
  Json secret = core.core_v1().secrets(p.metadata.namespace_)->get(values[0].secret_ref->name);
  // Stays null when the member is absent or is not an object; otherwise it points into secret,
  // which must outlive it.
  const Json* data = nullptr;
  if (secret.contains("data") && secret["data"].is_object()) data = &secret["data"];
  if (data != nullptr && data->size() > 1) {
    throw base::Error("Manually created values Secret has multiple keys");
  }
  // The order matters: begin() may be dereferenced only once data is known to be present and not
  // empty.
  if (data == nullptr || data->empty() || !data->begin()->is_string()) {
    throw base::Error("Could not find key with values data in referenced secret");
  }
  // Kubernetes gives the values of a Secret's data in base64; callers get the decoded bytes.
  return base::base64_decode(data->begin()->get<std::string>());
}

void GetOptions::run() {
  auto p = decode_install(deps_factory->plonctrl_client()
                              .packaging_v1alpha1()
                              .package_installs(namespace_flags.name)
                              ->get(name));
  // Takes precedence over --values: with both flags given, only the file is written. The data is
  // fetched and checked before the write is called, so an error from get_secret_data leaves an
  // existing file as it was.
  if (!values_file_output.empty()) {
    auto core = deps_factory->core_client();
    // The values may hold secrets: the file is readable by its owner only.
    base::write_user_file(values_file_output, get_secret_data(p, core), 0600);
    return;
  }
  if (values) {
    auto core = deps_factory->core_client();
    ui->print_block(get_secret_data(p, core));
    return;
  }
  // Collects the annotations' values, not their keys; when none has the prefix, the column is
  // hidden below.
  std::vector<std::string> overlays;
  for (const auto& [k, v] : p.metadata.annotations) {
    if (k.starts_with(resources::kZubOverlaysAnnotationPrefix)) overlays.push_back(v);
  }
  const std::string& useful = p.status.generic.useful_error_message;
  plugin::ui::Table table;
  table.transpose = true;
  table.header = {header("Namespace"),    header("Name"),
                  header("Package name"), header("Package version"),
                  header("Status"),       header("Overlay secrets", overlays.empty()),
                  header("Conditions"),   header("Useful Error Message", useful.empty())};
  // One row whose eight cells follow the header's order, those of hidden columns included.
  table.rows.push_back(
      {new_value_string(p.metadata.namespace_), new_value_string(p.metadata.name),
       new_value_string(p.spec.package_ref ? p.spec.package_ref->ref_name : ""),
       new_value_string(p.status.version), package_install_status_value(p),
       plugin::ui::new_value_interface(Json(overlays)),
       plugin::ui::new_value_interface(apis::encode(p.status.generic.conditions)),
       new_value_string(core::colorize(useful, core::kRed, core::color_enabled()))});
  core::print_table(*ui, column_names(), table);
}

void StatusOptions::run() {
  const std::string& ns = namespace_flags.name;
  // Before the client, so that Ctrl-C also ends its retry pauses.
  core::InterruptScope interrupt;
  auto client = deps_factory->plonctrl_client();
  auto app = app::decode_app(client.plonctrl_v1alpha1().apps(ns)->get(name));
  const auto& owners = app.metadata.owner_references;
  // The app is found by name alone, so its owner must confirm that it belongs to the installation.
  // Only the first owner counts: an app "web" whose first owner is of another kind is refused. The
  // test for an empty list comes first because owners[0] needs an entry.
  if (owners.empty() || owners[0].kind != "PackageInstall" || owners[0].name != name) {
    throw base::errorf("Could not find app associated with package install '{}' in namespace '{}'",
                       name, ns);
  }
  app::AppTailer tailer(
      ns, name, ui, client,
      {.IgnoreNotExists = false, .PrintMetadata = true, .PrintCurrentState = true}, column_names());
  tailer.tail_app_status(interrupt.token());
  // Looks at the interrupt once tailing has ended, so that a Ctrl-C is not taken for a normal
  // finish.
  interrupt.check();
}

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& f) {
  auto cmd = core::new_leaf_command({.use = "list",
                                     .aliases = {"l", "ls"},
                                     .short_help = "List installed packages in a namespace",
                                     .table = true});
  cmd->example = core::Examples{{{"List installed packages", {"package", "installed", "list"}},
                                 {"List installed packages in all namespaces",
                                  {"package", "installed", "list", "-A"}}}}
                     .description("-i", o->tree_opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, f, o->tree_opts);
  cmd->flags().bool_var(o->all_namespaces, "all-namespaces", "A", false,
                        "List installed packages in all namespaces");
  cmd->flags().bool_var(o->wide, "wide", "", false, "show additional info");
  core::bind_steps(*cmd, o);
  return cmd;
}

cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->tree_opts;
  auto cmd =
      core::new_leaf_command({.use = opts.positional_args ? "get INSTALLED_PACKAGE_NAME" : "get",
                              .aliases = {"g"},
                              .short_help = "Get details for installed package",
                              .table = true,
                              .args = cli::exact_args(1)});
  const std::vector<std::string> base = {"package", "installed", "get", "-i", "sample-pkg-install"};
  // Works on a copy of base, so the examples do not pile up each other's flags: with({"--values"})
  // gives the common words followed by --values alone.
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  cmd->example = core::Examples{{{"Get details for a package install", with({})},
                                 {"View values being used by package install", with({"--values"})},
                                 {"Download values being used by package install",
                                  with({"--values-file-output", "values.yml"})}}}
                     .description("-i", opts);
  o->namespace_flags.set_with_package_command_tree_opts(*cmd, f, opts);
  // The name comes either from this flag or from a positional argument, never from both; the usage
  // text above is chosen by the same option.
  if (!opts.positional_args) {
    cmd->flags().string_var(o->name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  cmd->flags().string_var(o->values_file_output, "values-file-output", "", "",
                          "File path for exporting configuration values file");
  cmd->flags().bool_var(o->values, "values", "", false, "Get values data for package install");
  core::bind_steps(*cmd, o);
  return cmd;
}

cli::CommandPtr new_status_cmd(std::shared_ptr<StatusOptions> o, const core::FlagsFactory& f) {
  const auto& opts = o->tree_opts;
  auto cmd = core::new_leaf_command(
      {.use = opts.positional_args ? "status INSTALLED_PACKAGE_NAME" : "status",
       .aliases = {"s"},
       .short_help = "View status of app created by package install",
       .tty_by_default = true,
       .args = cli::arbitrary_args()});
  cmd->example = core::Examples{{{"Check status of package install",
                                  {"package", "installed", "status", "-i", "sample-pkg-install"}}}}
                     .description("-i", opts);
  o->namespace_flags.set(*cmd, f);
  if (!opts.positional_args) {
    cmd->flags().string_var(o->name, "package-install", "i", "",
                            "Set installed package name (required)");
  }
  core::bind_steps(*cmd, o);
  return cmd;
}

}  // namespace trisk::cmd::package::installed
