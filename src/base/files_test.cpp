/*
 * Exercises the file helpers against real folders, and with them the environment lookup and the
 * temporary folder type. The file tests share a fixture that gives each test its own folder and
 * can list what is in it, so a leftover temporary file shows up as an extra entry. Failures are
 * checked by their full message, since naming the right operation and path is part of what callers
 * get. The link tests run both writers on the same path, one after the other, to show where they
 * differ.
 */
#include "base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/error.h"
#include "base/temp_dir.h"

namespace base {
namespace {

// Gives each test a fresh folder that goes away with the fixture. tmp_ has to stay declared before
// dir_, because members are initialized in that order and dir_ is taken from it.
class Files : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
  }
  TempDir tmp_{"base-files-"};
  std::string dir_ = tmp_.path();
};

TEST_F(Files, WritesAtomicallyWithUmaskAppliedAndReplaces) {
  const std::string path = dir_ + "/doc.yml";
  // The umask belongs to the whole process, so it is set to a known value and put back. The
  // default mode 0777 without the bits of 022 gives the 0755 expected below.
  const mode_t old = umask(022);
  write_file_atomic(path, "first\n");
  // The explicit length keeps the nul inside the content: 6 bytes of "second", the nul and 8 bytes
  // of "with nul" make 15.
  write_file_atomic(path, std::string("second\0with nul", 15));
  umask(old);
  EXPECT_EQ(read_file(path), std::string("second\0with nul", 15));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(entries(), std::vector<std::string>{"doc.yml"});  // no temporary file left

  // With no bytes the write loop does not run at all, yet the file must still be replaced by an
  // empty one.
  write_file_atomic(path, "", 0600);
  EXPECT_EQ(read_file(path), "");
}

TEST_F(Files, ErrorsNameTheFile) {
  try {
    read_file(dir_ + "/missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + dir_ + "/missing: no such file or directory");
  }
  try {
    // Opening a folder read-only succeeds and only reading from it fails, hence "read" and not
    // "open" in the message.
    read_file(dir_);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + dir_ + ": is a directory");
  }
  try {
    write_file_atomic(dir_ + "/nodir/x.yml", "data");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + dir_ + "/nodir/x.yml: no such file or directory");
  }
  // A directory at the path is refused by name; no temporary file stays behind.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // Both writers have the same signature, so one loop covers them. Default arguments do not apply
  // through a function pointer, so the mode is passed explicitly.
  for (auto write : {&write_file_atomic, &write_user_file}) {
    try {
      write(dir_ + "/sub", "data", 0777);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "open " + dir_ + "/sub: is a directory");
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
  }
  rmdir((dir_ + "/sub").c_str());
}

// The two writers differ only at a symbolic link: the derived-file writer replaces the link (a link
// planted in a working folder never sends the write elsewhere), the user-file writer writes the
// link's final target in its own folder and keeps the link.
TEST_F(Files, SymbolicLinksAreReplacedOrFollowed) {
  namespace fs = std::filesystem;
  const fs::path work = fs::path(dir_) / "work", outside = fs::path(dir_) / "outside";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in work) -> target
    const char* target;  // the file the chain ends at, relative to dir_
    bool target_exists;
  } cases[] = {
      {"absolute", {{"out.yml", (outside / "t.yml").string()}}, "outside/t.yml", true},
      {"relative", {{"out.yml", "../outside/t.yml"}}, "outside/t.yml", true},
      {"chain", {{"out.yml", "hop.yml"}, {"hop.yml", "../outside/t.yml"}}, "outside/t.yml", true},
      {"dangling", {{"out.yml", "../outside/new.yml"}}, "outside/new.yml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, so links and files of the previous one cannot influence
    // it.
    fs::remove_all(work);
    fs::remove_all(outside);
    fs::create_directories(work);
    fs::create_directories(outside);
    const fs::path target = fs::path(dir_) / c.target;
    // The old file is made with the default mode, so finding 0600 afterwards shows that the target
    // was replaced and not rewritten in place.
    if (c.target_exists) write_file_atomic(target.string(), "old\n");
    for (const auto& [link, to] : c.links) fs::create_symlink(to, work / link);
    const std::string path = (work / "out.yml").string();

    write_user_file(path, "user\n", 0600);
    EXPECT_TRUE(fs::is_symlink(path));
    // The link must still hold its original text, relative or absolute, and not the resolved path.
    EXPECT_EQ(fs::read_symlink(path), fs::path(c.links.front().second));
    EXPECT_EQ(read_file(target.string()), "user\n");
    // The target is a new file of the given mode, as an unlinked path would be.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file stays in the target's folder or beside the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    // The same path now goes to the other writer: the link becomes a regular file, and the target
    // keeps the "user" content from the step before.
    write_file_atomic(path, "derived\n", 0600);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), "derived\n");
    EXPECT_EQ(read_file(target.string()), "user\n");
  }
}

TEST_F(Files, UserFileRefusesALinkLoopAndALinkToADirectory) {
  namespace fs = std::filesystem;
  const fs::path a = fs::path(dir_) / "a", b = fs::path(dir_) / "b", d = fs::path(dir_) / "d";
  // The two links point at each other, so following them never reaches a path that is no link and
  // the hop limit ends the search.
  fs::create_symlink("b", a);
  fs::create_symlink("a", b);
  try {
    write_user_file(a.string(), "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + a.string() + ": too many levels of symbolic links");
  }
  fs::create_directory(dir_ + "/adir");
  // The folder is noticed only after the link is resolved, yet the message has to name the link as
  // the caller gave it.
  fs::create_symlink("adir", d);
  try {
    write_user_file(d.string(), "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + d.string() + ": is a directory");
  }
  EXPECT_TRUE(fs::is_empty(dir_ + "/adir"));
}

// A variable set to the empty string and one that is not set must stay distinguishable: the first
// gives "", the second nullopt.
TEST(Env, SetEmptyAndUnset) {
  setenv("BASE_ENV_TEST_VAR", "value", 1);
  EXPECT_EQ(get_env("BASE_ENV_TEST_VAR"), "value");
  setenv("BASE_ENV_TEST_VAR", "", 1);
  EXPECT_EQ(get_env("BASE_ENV_TEST_VAR"), "");
  unsetenv("BASE_ENV_TEST_VAR");
  EXPECT_EQ(get_env("BASE_ENV_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Follows one folder through creation, a move of its owner and removal, then checks the message
// when the parent does not exist.
TEST(TempDir, IsPrivateAndGoesWithItsContents) {
  std::string kept;
  {
    TempDir dir("jex-temp-dir-test-");
    kept = dir.path();
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("jex-temp-dir-test-", 0), 0u);
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(kept + "/a/b");
    std::ofstream(kept + "/a/b/f") << "x";
    // The move leaves dir with an empty path, and its destructor then does nothing; the folder is
    // removed once, by moved, together with the nested files.
    TempDir moved(std::move(dir));
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(dir.path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  try {
    TempDir missing("x-", "/nonexistent-parent-folder");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The message shows the pattern with its X's unreplaced. Only the part before the system's
    // reason is compared.
    EXPECT_EQ(std::string(e.what()).rfind("mkdtemp /nonexistent-parent-folder/x-XXXXXX: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace base
