// Fuzz target: command lines through a small tree (flag parsing of every kind, command lookup,
// error and help rendering, completion) and templates. Any input may fail with base::Error; none
// may crash.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/completion.h"

namespace {

cli::CommandPtr tree() {
  auto root = cli::make_command("jex");
  root->persistent_flags().bool_flag("yes", "y", false, "yes");
  root->persistent_flags().string_list_flag("column", "", {"a"}, "columns");
  auto& group = root->add_command(cli::make_command("repository"));
  group.aliases = {"repo"};
  auto& leaf = group.add_command(cli::make_command("add NAME"));
  leaf.args = cli::maximum_n_args(2);
  leaf.flags().int_flag("burst", "b", 1000, "burst");
  leaf.flags().int32_flag("verbose", "v", 0, "verbose");
  leaf.flags().float32_flag("qps", "q", 1000, "qps");
  leaf.flags().string_flag("url", "u", "", "url");
  leaf.flags().duration_flag("wait", "w", {}, "wait");
  leaf.run = [](cli::Command&, const cli::Args&) {};
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Words separated by NUL bytes; a leading byte picks the mode.
  if (input.empty()) return 0;
  const char mode = input[0];
  cli::Args words;
  std::string cur;
  for (size_t i = 1; i < input.size(); ++i) {
    if (input[i] == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += input[i];
    }
  }
  words.push_back(cur);
  auto root = tree();
  std::ostringstream out, err;
  if (mode % 4 == 0) {
    root->execute(words, out, err);
  } else if (mode % 4 == 3) {
    words.insert(words.begin(), "__complete");
    root->execute(words, out, err);
  } else if (mode % 4 == 1) {
    cli::complete(*root, words, true);
  } else {
    try {
      cli::render_template(input.substr(1), *root);
    } catch (const base::Error&) {
    }
  }
  return 0;
}
