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

struct ListOptions {
  explicit ListOptions(const CommandDeps& d) : deps(d) {}
  void run();

  CommandDeps deps;
  core::NamespaceFlags NamespaceFlags;
  bool AllNamespaces = false;
  bool Wide = false;
};

struct GetOptions {
  explicit GetOptions(const CommandDeps& d) : deps(d) {}
  void run(const cli::Args& args);

  CommandDeps deps;
  core::NamespaceFlags NamespaceFlags;
  std::string Name;
  std::string valuesFileOutput;
  bool values = false;
};

struct StatusOptions {
  explicit StatusOptions(const CommandDeps& d) : deps(d) {}
  void run(const cli::Args& args);

  CommandDeps deps;
  core::NamespaceFlags NamespaceFlags;
  std::string Name;
  bool IgnoreNotExists = false;
};

cli::CommandPtr new_list_cmd(std::shared_ptr<ListOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_get_cmd(std::shared_ptr<GetOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_status_cmd(std::shared_ptr<StatusOptions> o, const core::FlagsFactory& f);

// The values data of an installation: the only key of the one values Secret it references.
std::string get_secret_data(const apis::PackageInstall& p, kube::CoreClientset& core);

}  // namespace trisk::cmd::package::installed
