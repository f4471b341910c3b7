#pragma once
// `package installed delete`, `pause` and `kick`: removing an installation (waiting until the
// controller has deleted what it deployed, then removing what install created), pausing its
// reconciliation, and forcing a fresh one by pausing, waiting for the pause and resuming. Changes
// other than the deletion are JSON patches.

#include <memory>
#include <stop_token>
#include <string>

#include "cli/command.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {

struct DeleteOptions {
  explicit DeleteOptions(const CommandDeps& d) : deps(d), statusUI(d.ui) {}
  void run(const cli::Args& args);

  CommandDeps deps;
  core::StatusLoggingUI statusUI;
  core::NamespaceFlags NamespaceFlags;
  std::string Name;
  bool NoOp = false;
  core::WaitFlags WaitFlags;
};

struct PauseOrKickOptions {
  explicit PauseOrKickOptions(const CommandDeps& d) : deps(d), statusUI(d.ui) {}
  void pause(const cli::Args& args);
  void kick(const cli::Args& args);

  CommandDeps deps;
  core::StatusLoggingUI statusUI;
  core::WaitFlags WaitFlags;
  core::NamespaceFlags NamespaceFlags;
  std::string Name;

 private:
  void send_pause(kube::PlonCtrlClientset& client);
};

cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_pause_cmd(std::shared_ptr<PauseOrKickOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_kick_cmd(std::shared_ptr<PauseOrKickOptions> o, const core::FlagsFactory& f);

}  // namespace trisk::cmd::package::installed
