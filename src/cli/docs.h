#pragma once
// Markdown pages for a command tree: one page per command ("## <command path>", the short help,
// "### Synopsis", the use line, "### Examples", "### Options", "### Options inherited from parent
// commands", "### SEE ALSO"), and a writer for the whole tree with pluggable file prefixes and
// link names.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace cli {

// Maps a page file name ("jex_package.md") to the link written for it.
using LinkHandler = std::function<std::string(const std::string& file_name)>;
// Text put in front of a page, given its path.
using FilePrepender = std::function<std::string(const std::string& file_path)>;

// The page of one command. The generation footer is left out when the command or an ancestor has
// `disable_auto_gen_tag`.
std::string gen_markdown(Command& cmd, const LinkHandler& link_handler = {});

// Writes the page of `cmd` and of every available descendant (help topics left out) into `dir`,
// named after the command path with blanks replaced by "_" and ".md". Throws base::Error when a
// file cannot be written.
void gen_markdown_tree(Command& cmd, const std::string& dir, const FilePrepender& prepender = {},
                       const LinkHandler& link_handler = {});

}  // namespace cli
