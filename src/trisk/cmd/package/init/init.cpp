/*
 * Connects the authoring dialogue to the command line. The chdir flag writes into the same shared
 * options object that validate and run later read, so both see the folder the user gave. The
 * tree's own options supply the UI, the dependency factory and the logger.
 */
#include "trisk/cmd/package/init/init.h"

#include "trisk/cmd/core/leaf_command.h"
#include "trisk/cmd/core/work_dir.h"
#include "trisk/cmd/package/init/package_init.h"

namespace trisk::cmd::package::init {

std::shared_ptr<InitOptions> new_init_options(std::shared_ptr<core::AuthoringUI> ui,
                                              std::shared_ptr<core::DepsFactory> deps_factory,
                                              std::shared_ptr<core::UILogger> logger) {
  auto o = std::make_shared<InitOptions>();
  o->ui = std::move(ui);
  o->deps_factory = std::move(deps_factory);
  o->logger = std::move(logger);
  return o;
}

cli::CommandPtr new_init_cmd(std::shared_ptr<InitOptions> o, const core::FlagsFactory&) {
  auto cmd = core::new_leaf_command({.use = "init",
                                     .short_help = "Initialize Package (experimental)",
                                     .section = core::HelpSection::kAuthoring,
                                     .args = cli::no_args()});
  cmd->flags().string_var(o->chdir, "chdir", "", "", "Location of the working directory");
  core::bind_steps(*cmd, o);
  return cmd;
}

// Builds a WorkDir just for the check; run makes its own from the same chdir.
void InitOptions::validate() const { core::WorkDir(chdir).check(); }

void InitOptions::run() {
  const core::WorkDir work(chdir);
  // Texts name the package's files as they are named in its folder.
  work.relative_errors([&] { InitRunner{.ui = *ui, .work = work}.run(); });
}

void add_init_command(cli::Command& root, const core::PackageCommandTreeOpts&,
                      core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  // The authoring UI wraps the tree's UI, so the questions and the other commands' output share
  // one UI object.
  auto ui = std::make_shared<core::AuthoringUIImpl>(options.ui);
  root.add_command(
      new_init_cmd(new_init_options(ui, options.deps_factory, options.logger), flags_factory));
}

}  // namespace trisk::cmd::package::init
