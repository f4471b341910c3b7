/*
 * Builds the common part of a leaf command from a plain record; what the command runs is bound
 * afterwards, and optional traits travel as annotations.
 */
#include "trisk/cmd/core/leaf_command.h"

namespace trisk::cmd::core {

cli::CommandPtr new_leaf_command(const LeafCommand& leaf) {
  auto cmd = cli::make_command(leaf.use);
  cmd->aliases = leaf.aliases;
  cmd->short_help = leaf.short_help;
  if (leaf.args) cmd->args = leaf.args;
  cmd->silence_usage = true;
  cmd->annotations[kGroupAnnotation] =
      leaf.section == HelpSection::kAuthoring ? kPackageAuthoringGroup : kPackageManagementGroup;
  // Presence alone marks a table leaf, so the empty value still counts.
  if (leaf.table) cmd->annotations[kTableAnnotation] = leaf.several_tables ? kSeveralTables : "";
  if (leaf.tty_by_default) cmd->annotations[kTTYByDefaultAnnotation] = "";
  return cmd;
}

}  // namespace trisk::cmd::core
