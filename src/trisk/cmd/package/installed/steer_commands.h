#pragma once
// `package installed delete`, `pause` and `kick`: removing an installation (waiting until the
// controller has deleted what it deployed, then removing what install created), pausing its
// reconciliation, and forcing a fresh one by pausing, waiting for the pause and resuming. Changes
// other than the deletion are JSON patches.

#include <memory>
#include <string>

#include "cli/command.h"
#include "trisk/cmd/core/messages_ui.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/package/installed/common.h"

namespace trisk::cmd::package::installed {

struct DeleteOptions : NamedOptions {
  bool noop = false;
  core::WaitFlags wait_flags;

  void run();
};

// `pause` and `kick`.
struct PauseOptions : NamedOptions {
  core::WaitFlags wait_flags;

  void run();
};

struct KickOptions : PauseOptions {
  void run();
};

cli::CommandPtr new_delete_cmd(std::shared_ptr<DeleteOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_pause_cmd(std::shared_ptr<PauseOptions> o, const core::FlagsFactory& f);
cli::CommandPtr new_kick_cmd(std::shared_ptr<KickOptions> o, const core::FlagsFactory& f);

}  // namespace trisk::cmd::package::installed
