// jex: a small host launcher. `jex package ARGS...` runs the plugin executable `jex-package
// ARGS...` found beside this program (same directory), else on PATH, with the same standard
// streams; the plugin's exit status becomes this program's. `jex completion bash|zsh|fish` prints
// a completion script for `jex`; the scripts ask `jex __complete WORDS...`, which the launcher
// answers for its own words and hands on to the plugin (`jex-package __complete ...`) below
// `package`.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "cli/completion.h"

namespace {

constexpr const char* kPluginExecutable = "jex-package";

const char kUsage[] =
    "The main JEX CLI\n"
    "\n"
    "Usage:\n"
    "  jex [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  package     JEX Package management\n"
    "\n"
    "Use \"jex [command] --help\" for more information about a command.\n";

std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string plugin_in(const std::string& dir) {
  std::string path;
  path.reserve(dir.size() + 1 + std::strlen(kPluginExecutable));
  path.append(dir).append(1, '/').append(kPluginExecutable);
  return path;
}

// The plugin beside this program: the directory of the running executable, then the directory of
// argv[0] as typed.
std::string plugin_beside(const char* argv0) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string candidate = plugin_in(dir_of(self));
    if (executable(candidate)) return candidate;
  }
  std::string typed_dir = dir_of(argv0 ? argv0 : "");
  if (!typed_dir.empty()) {
    std::string candidate = plugin_in(typed_dir);
    if (executable(candidate)) return candidate;
  }
  return "";
}

// The plugin on PATH (empty entries mean the current directory).
std::string plugin_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = plugin_in(dir.empty() ? std::string(".") : std::string(dir));
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// Runs the plugin with `args` in place of this process; returns only on failure (status 1).
int run_plugin(const char* argv0, const std::vector<std::string>& args) {
  std::string plugin = plugin_beside(argv0);
  if (plugin.empty()) plugin = plugin_on_path();
  if (plugin.empty()) {
    std::fprintf(stderr, "Error: plugin executable \"%s\" not found beside jex or on PATH\n",
                 kPluginExecutable);
    return 1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kPluginExecutable));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::cout.flush();
  execv(plugin.c_str(), argv.data());
  std::fprintf(stderr, "Error: running %s: %s\n", plugin.c_str(), base::errno_text(errno).c_str());
  return 1;
}

// The launcher's own words as a command tree: what its `completion` command and its completion
// entry point work on. `package` stands for the plugin, whose words the plugin completes.
cli::CommandPtr launcher_tree(const char* argv0) {
  auto root = cli::make_command("jex");
  root->short_help = "The main JEX CLI";
  root->disable_auto_gen_tag = true;
  auto package = cli::make_command("package");
  package->short_help = "JEX Package management";
  package->disable_flag_parsing = true;
  package->run = [argv0](cli::Command&, const cli::Args& args) {
    if (run_plugin(argv0, args) != 0) std::exit(1);
  };
  root->add_command(package);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ||
      std::string_view(argv[1]) == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string_view first = argv[1];
  if (first == cli::kCompleteCmdName || first == cli::kCompleteNoDescCmdName) {
    // Words below `package` are the plugin's to complete.
    if (argc > 3 && std::string_view(argv[2]) == "package") {
      std::vector<std::string> args{std::string(first)};
      for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
      return run_plugin(argv[0], args);
    }
  }
  if (first == cli::kCompleteCmdName || first == cli::kCompleteNoDescCmdName ||
      first == "completion") {
    cli::CommandPtr tree = launcher_tree(argv[0]);
    return tree->execute(cli::Args(argv + 1, argv + argc), std::cout, std::cerr);
  }
  if (first != "package") {
    std::fprintf(stderr, "Error: unknown command \"%s\" for \"jex\"\nRun 'jex --help' for usage.\n",
                 argv[1]);
    return 1;
  }
  return run_plugin(argv[0], std::vector<std::string>(argv + 2, argv + argc));
}
