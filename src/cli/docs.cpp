/*
 * Turns a command tree into Markdown text and writes it to disk. gen_markdown assembles one page
 * as a string, and gen_markdown_tree walks the tree depth first, children before their parent, and
 * stores each page. Page names and links are both derived from the command path, so they have to
 * change together.
 */
#include "cli/docs.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/text.h"

namespace cli {

namespace {

// Applies the same child filter as the list in gen_markdown, so the heading is not written above
// an empty list.
bool has_see_also(const Command& cmd) {
  if (cmd.has_parent()) return true;
  for (Command* c : cmd.commands()) {
    if (!c->is_available_command() || c->is_additional_help_topic_command()) continue;
    return true;
  }
  return false;
}

bool auto_gen_tag_disabled(Command& cmd) {
  bool disabled = cmd.disable_auto_gen_tag;
  // The values are or-ed together, so a descendant cannot switch the footer back on.
  cmd.visit_parents([&](Command& p) { disabled = disabled || p.disable_auto_gen_tag; });
  return disabled;
}

std::string link_for(const std::string& file, const LinkHandler& handler) {
  return handler ? handler(file) : file;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Fixed names keep the date in English whatever the locale. The day has no leading zero.
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(tm.tm_mday) + "-" + months[tm.tm_mon] + "-" +
         std::to_string(tm.tm_year + 1900);
}

}  // namespace

std::string gen_markdown(Command& cmd, const LinkHandler& link_handler) {
  // The default help command and flag are set up before the flags and children are read below.
  cmd.init_default_help_cmd();
  cmd.init_default_help_flag();
  const std::string name = cmd.command_path();
  std::string out = "## " + name + "\n\n";
  out += cmd.short_help + "\n\n";
  if (!cmd.long_help.empty()) {
    out += "### Synopsis\n\n" + cmd.long_help + "\n\n";
  }
  if (cmd.runnable()) out += "```\n" + cmd.use_line() + "\n```\n\n";
  if (!cmd.example.empty()) out += "### Examples\n\n```\n" + cmd.example + "\n```\n\n";
  FlagSet local = cmd.non_inherited_flags();
  if (local.has_available_flags()) {
    // flag_usages ends every line with a newline, so the closing fence follows directly.
    out += "### Options\n\n```\n" + local.flag_usages() + "```\n\n";
  }
  FlagSet inherited = cmd.inherited_flags();
  if (inherited.has_available_flags()) {
    out +=
        "### Options inherited from parent commands\n\n```\n" + inherited.flag_usages() + "```\n\n";
  }
  if (has_see_also(cmd)) {
    out += "### SEE ALSO\n\n";
    if (Command* parent = cmd.parent()) {
      const std::string pname = parent->command_path();
      // "jex package" gives "jex_package.md", the name under which gen_markdown_tree stores that
      // page.
      const std::string link = base::replace_all(pname + ".md", " ", "_");
      out += "* [" + pname + "](" + link_for(link, link_handler) + ")\t - " + parent->short_help +
             "\n";
    }
    for (Command* child : cmd.commands()) {
      if (!child->is_available_command() || child->is_additional_help_topic_command()) continue;
      const std::string cname = name + " " + child->name();
      const std::string link = base::replace_all(cname + ".md", " ", "_");
      out +=
          "* [" + cname + "](" + link_for(link, link_handler) + ")\t - " + child->short_help + "\n";
    }
    out += "\n";
  }
  if (!auto_gen_tag_disabled(cmd)) out += "###### Auto generated on " + today() + "\n";
  return out;
}

void gen_markdown_tree(Command& cmd, const std::string& dir, const FilePrepender& prepender,
                       const LinkHandler& link_handler) {
  for (Command* child : cmd.commands()) {
    // Skipping a child leaves out its whole subtree.
    if (!child->is_available_command() || child->is_additional_help_topic_command()) continue;
    gen_markdown_tree(*child, dir, prepender, link_handler);
  }
  const std::string base_name = base::replace_all(cmd.command_path(), " ", "_") + ".md";
  const std::string path = (std::filesystem::path(dir) / base_name).string();
  std::string text = prepender ? prepender(path) : "";
  text += gen_markdown(cmd, link_handler);
  // Written beside the target and renamed, so that a failed write never leaves a partial page.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw base::errorf("open {}: cannot create file", path);
    f << text;
    // Buffered data is pushed out before the check, because an error raised in the stream's
    // destructor would go unnoticed.
    f.flush();
    if (!f) {
      f.close();
      std::remove(tmp.c_str());
      throw base::errorf("write {}: write failed", path);
    }
  }
  std::error_code ec;
  // The block above has closed the file by now. The error_code form does not throw, which leaves
  // room to delete the temporary file first.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw base::errorf("rename {}: {}", path, ec.message());
  }
}

}  // namespace cli
