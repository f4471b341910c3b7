#pragma once
// `package installed list`, `get` and `status`: the installations of a namespace (or all) as a
// table, one installation in detail or the values it was given, and the live progress of the App
// the controller made for it.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {

struct ListOptions : SharedOptions {
  core::NamespaceFlags namespace_flags;
  bool all_namespaces = false;
  bool wide = false;

  void complete(const cli::Args&) {}
  void validate() const {}
  void run();
};

struct GetOptions : NamedOptions {
  std::string values_file_output;
  bool values = false;

  void run();
};

struct StatusOptions : NamedOptions {
  void run();
};

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_status_cmd(std::shared_ptr<StatusOptions> o, const core::FlagsFactory& f);

// The values data of an installation: the only key of the one values Secret it references.
std::string get_secret_data(const apis::PackageInstall& p, kube::CoreClientset& core);

}  // namespace trisk::cmd::package::installed
