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
  const mode_t old = umask(022);
  write_file_atomic(path, "first\n");
  write_file_atomic(path, std::string("second\0with nul", 15));
  umask(old);
  EXPECT_EQ(read_file(path), std::string("second\0with nul", 15));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(entries(), std::vector<std::string>{"doc.yml"});  // no temporary file left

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
  // Renaming onto a directory fails; the temporary file must not stay behind.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  EXPECT_THROW(write_file_atomic(dir_ + "/sub", "data"), Error);
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
  rmdir((dir_ + "/sub").c_str());
}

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

TEST(TempDir, IsPrivateAndGoesWithItsContents) {
  std::string kept;
  {
    TempDir dir("jex-temp-dir-test-");
    kept = dir.path();
    EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("jex-temp-dir-test-", 0), 0u);
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(kept + "/a/b");
    std::ofstream(kept + "/a/b/f") << "x";
    TempDir moved(std::move(dir));
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(dir.path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  try {
    TempDir missing("x-", "/nonexistent-parent-folder");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("mkdtemp /nonexistent-parent-folder/x-XXXXXX: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace base
