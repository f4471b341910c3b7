#include "trisk/cmd/package/init/init.h"

#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/text.h"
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
  auto cmd = cli::make_command("init");
  cmd->short_help = "Initialize Package (experimental)";
  cmd->args = cli::no_args();
  cmd->silence_usage = true;
  cmd->annotations["trisk-group"] = "package-authoring";
  cmd->flags().string_var(o->chdir, "chdir", "", "", "Location of the working directory");
  cmd->run = [o](cli::Command&, const cli::Args&) { o->run(); };
  return cmd;
}

void InitOptions::run() {
  if (!chdir.empty() && ::chdir(chdir.c_str()) != 0) {
    throw base::errorf("chdir {}: {}", chdir, base::errno_text(errno));
  }
  InitRunner{.ui = *ui}.run();
}

void add_init_command(cli::Command& root, const core::PackageCommandTreeOpts&,
                      core::TriskOptions& options, core::FlagsFactory& flags_factory) {
  auto ui = std::make_shared<core::AuthoringUIImpl>(options.ui);
  root.add_command(
      new_init_cmd(new_init_options(ui, options.deps_factory, options.logger), flags_factory));
}

}  // namespace trisk::cmd::package::init
