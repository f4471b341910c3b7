// `repository list` and `repository get`.

#include <fmt/format.h>

#include "base/error.h"
#include "kube/typed.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/package/repository/repository.h"

namespace trisk::cmd::package::repository {

namespace ui = plugin::ui;

// Collects a row per repository while the pages are read and prints only once the listing is
// complete, so a listing that fails part-way prints no partial table.
void ListOptions::run() {
  std::string ns = all_namespaces ? "" : namespace_flags.name;
  ui::Table table;
  // The namespace column's flag follows the scope of the listing; the cells pushed below must keep
  // this column order.
  table.header = {{"namespace", "Namespace", !all_namespaces},
                  {"name", "Name", false},
                  {"source", "Source", false},
                  {"status", "Status", false}};
  kube::list_paged(*deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(ns),
                   {}, [&](kube::Json&& item) {
                     // Lenient, so that a repository with a malformed spec or status still gets a
                     // row from what can be read. Metadata that does not decode still throws and
                     // ends the listing.
                     apis::PackageRepository repo = decode_repository_leniently(item);
                     // Source and status are cut to 60 and 40 here to keep rows short; `repository
                     // get` shows both in full.
                     table.rows.push_back(
                         {core::new_value_namespace(repo.metadata.namespace_),
                          ui::new_value_string(repo.metadata.name),
                          core::new_value_truncated(ui::new_value_string(source_text(repo)), 60),
                          core::new_value_truncated(
                              ui::new_value_string(repo.status.generic.friendly_description), 40)});
                   });
  core::print_table(*this->ui, *columns, table);
}

void GetOptions::validate() const {
  if (name.empty()) throw base::Error("Expected package repository name to be non-empty");
}

// Shows a single repository as one transposed row, with the conditions and the useful error
// message that the list leaves out.
void GetOptions::run() {
  apis::PackageRepository repo =
      decode_repository_leniently(deps_factory->plonctrl_client()
                                      .packaging_v1alpha1()
                                      .package_repositories(namespace_flags.name)
                                      ->get(name));

  // The first push_back turns null into an array; a repository without conditions therefore passes
  // null to the cell, not an empty array.
  nlohmann::json conditions = nullptr;
  for (const auto& c : repo.status.generic.conditions) conditions.push_back(c);

  ui::Table table;
  table.transpose = true;
  table.header = {
      {"namespace", "Namespace", false},   {"name", "Name", false},
      {"source", "Source", false},         {"status", "Status", false},
      {"conditions", "Conditions", false}, {"useful_error_message", "Useful error message", false}};
  // Six cells, in the order of the six header entries above.
  table.rows.push_back({core::new_value_namespace(repo.metadata.namespace_),
                        ui::new_value_string(repo.metadata.name),
                        ui::new_value_string(source_text(repo)),
                        ui::new_value_string(repo.status.generic.friendly_description),
                        ui::new_value_interface(conditions),
                        ui::new_value_string(repo.status.generic.useful_error_message)});
  core::print_table(*this->ui, *columns, table);
}

}  // namespace trisk::cmd::package::repository
