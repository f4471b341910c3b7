#pragma once
// `package init`: the command that runs the authoring dialogue of a new package in the working
// directory (or the one given with --chdir). The work is in package_init.h.

#include <memory>
#include <string>

#include "cli/command.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/tree_opts.h"
#include "trisk/cmd/core/trisk_options.h"
#include "trisk/cmd/core/ui_logger.h"

namespace trisk::cmd::package::init {

struct InitOptions {
  std::shared_ptr<core::AuthoringUI> ui;
  // Given by the command tree; this command never reaches a cluster.
  std::shared_ptr<core::DepsFactory> deps_factory;
  std::shared_ptr<core::UILogger> logger;

  std::string chdir;  // the package's folder; "" the current directory

  void complete(const cli::Args&) {}  // no arguments
  // The folder can be worked in.
  void validate() const;
  void run();
};

std::shared_ptr<InitOptions> new_init_options(std::shared_ptr<core::AuthoringUI> ui,
                                              std::shared_ptr<core::DepsFactory> deps_factory,
                                              std::shared_ptr<core::UILogger> logger);

cli::CommandPtr new_init_cmd(std::shared_ptr<InitOptions> options,
                             const core::FlagsFactory& flags_factory);

// Adds `init` under the package root.
void add_init_command(cli::Command& root, const core::PackageCommandTreeOpts& opts,
                      core::TriskOptions& options, core::FlagsFactory& flags_factory);

}  // namespace trisk::cmd::package::init
