// jex: a small host launcher. `jex package ARGS...` runs the plugin executable `jex-package
// ARGS...` found beside this program (same directory), else on PATH, with the same standard
// streams; the plugin's exit status becomes this program's.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPluginExecutable = "jex-package";

const char kUsage[] =
    "The main JEX CLI\n"
    "\n"
    "Usage:\n"
    "  jex [command]\n"
    "\n"
    "Available Commands:\n"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ||
      std::string_view(argv[1]) == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::string_view(argv[1]) != "package") {
    std::fprintf(stderr, "Error: unknown command \"%s\" for \"jex\"\nRun 'jex --help' for usage.\n",
                 argv[1]);
    return 1;
  }
  std::string plugin = plugin_beside(argv[0]);
  if (plugin.empty()) plugin = plugin_on_path();
  if (plugin.empty()) {
    std::fprintf(stderr, "Error: plugin executable \"%s\" not found beside jex or on PATH\n",
                 kPluginExecutable);
    return 1;
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(kPluginExecutable));
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  execv(plugin.c_str(), args.data());
  std::fprintf(stderr, "Error: running %s: %s\n", plugin.c_str(), std::strerror(errno));
  return 1;
}
