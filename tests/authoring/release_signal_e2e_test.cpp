// A supervisor's SIGTERM to jex-package alone (what `timeout` or a service manager sends) while a
// release's tool runs: the command forwards it to the tool's process group and ends at once,
// before the tool has pushed anything, with no document written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

std::string tools_bin() { return std::string(JEX_BINARY_DIR) + "/tests/tools/bin"; }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Starts jex-package with `args` in `cwd` (its standard input `answers`, its output in `out`), in a
// process group of its own as a service manager starts it; returns its pid.
pid_t start(const std::vector<std::string>& args, const std::string& answers, const fs::path& cwd,
            const fs::path& root, const std::string& out) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(in[1]);
    std::vector<std::string> argv = {e2e::bin("jex-package")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "PATH=" + (root / "slow").string() + ":" + tools_bin() + ":/usr/bin:/bin",
        "HOME=" + (root / "home").string(), "STANDIN_REGISTRY_DIR=" + (root / "registry").string()};
    e2e::exec_with_environment(std::move(argv), std::move(env));
  }
  close(in[0]);
  if (::write(in[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) {
    kill(-pid, SIGKILL);
  }
  close(in[1]);
  return pid;
}

TEST(ReleaseSignalE2E, SigtermToTheCommandAloneStopsTheRunningTool) {
  base::TempDir dir("release-signal-e2e-");
  const fs::path root = dir.path(), pkg = root / "pkg";
  fs::create_directories(root / "home");
  fs::create_directories(root / "registry");
  write_text(pkg / "packages/web.corp.com/1.0.0.yml",
             "apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n  name: "
             "web.corp.com.1.0.0\nspec:\n  refName: web.corp.com\n  version: 1.0.0\n");
  // A push that runs until it is stopped, saying which process it is (sleep replaces the shell).
  const fs::path pid_file = root / "hurlex.pid";
  write_text(root / "slow" / "hurlex",
             "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 60\n");
  fs::permissions(root / "slow" / "hurlex", fs::perms::owner_all);

  const std::string out = (root / "release.out").string();
  const pid_t pid = start({"repository", "release", "--version", "1.0.0"},
                          "repo.corp.com\nregistry.local/team/repo\n", pkg, root, out);
  ASSERT_GT(pid, 0);
  pid_t tool = 0;
  for (int i = 0; i < 3000 && tool == 0; ++i) {
    std::ifstream f(pid_file);
    if (!(f >> tool)) tool = 0;
    if (tool == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(tool, 0) << base::read_file(out);

  ASSERT_EQ(kill(pid, SIGTERM), 0);  // the command alone, not its group
  int status = 0;
  const auto sent = std::chrono::steady_clock::now();
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(20)) {
      kill(-pid, SIGKILL);
      kill(tool, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "jex-package still ran 20 s after SIGTERM: " << base::read_file(out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended(tool)) << "the tool outlived the command";
  if (!ended(tool)) kill(tool, SIGKILL);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(base::read_file(out).ends_with("Error: Interrupted\n")) << base::read_file(out);
  EXPECT_FALSE(fs::exists(pkg / "package-repository.yml"));
  EXPECT_FALSE(fs::exists(pkg / ".hurlex"));
  EXPECT_FALSE(fs::exists(root / "registry" / "registry.local"));
}

}  // namespace
