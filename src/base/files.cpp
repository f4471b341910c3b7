/*
 * Reads whole files and replaces files atomically with POSIX calls, turning each failure into an
 * error made of operation, path and reason. Both writers end in replace_file, which fills a hidden
 * file beside the destination, syncs it and renames it into place. One hands over its path as it
 * is; the other first follows symbolic links to the real destination but keeps the given path for
 * messages. Errno has to be taken before another call can change it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace base {

namespace {

Error os_error(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, errno_text(err));
}

// Owns one descriptor and closes it when the scope ends, also when an exception leaves it. It
// cannot be copied, because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw os_error("open", path, errno);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads until read returns 0, so a file that
  // grows meanwhile or reports size 0 is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Refuses a folder at `path` (also through links) before a temporary file is made beside it, so the
// error says what is wrong instead of failing the rename.
void check_not_directory(const std::string& path, const std::string& shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw os_error("open", shown, EISDIR);
}

// Writes through a temporary file beside `path`; errors name `shown`.
void replace_file(const std::string& path, const std::string& shown, std::string_view bytes,
                  mode_t mode) {
  const size_t slash = path.rfind('/');
  // "doc.yml" gives ".", "/x" gives "/" and "a/b" gives "a". The temporary file must be in the
  // destination's folder because rename cannot cross file systems.
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);

  std::random_device rd;
  std::string tmp;
  int raw = -1;
  // O_EXCL makes open fail with EEXIST when the name is taken, even by a link, so an existing file
  // is not touched. Only that error leads to another random name; others end the write at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/." + base_name + ".tmp" + std::to_string(rd() % 1000000000u);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) throw os_error("open", shown, errno);
  }
  if (raw < 0) throw os_error("open", shown, EEXIST);
  Fd fd(raw);
  // The caller's errno is passed by value, so it is read before unlink can overwrite it.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return os_error(op, shown, err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail("write", errno);
    }
    // A write may take fewer bytes than offered; the next round continues after them.
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) throw fail("sync", errno);
  // Releasing first keeps the destructor from closing the same number again, while the result of
  // close can still be checked.
  if (::close(fd.release()) != 0) throw fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail("rename", errno);
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place here, so a failed folder sync is not reported.
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

// The path a chain of symbolic links at `path` ends at (`path` itself when it is no link); a
// relative link target counts from the link's folder. Errors name `path`.
std::string final_target(const std::string& path) {
  constexpr int kMaxLinks = 40;  // what the kernel allows in one lookup
  std::string current = path;
  // The loop runs 41 times: up to 40 links are followed and the last round only has to find that
  // the chain has ended. A 41st link leads to ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    // A failing lstat also ends the chain, which is how a link to a file that does not exist yet
    // yields the path to create.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) throw os_error("readlink", path, errno);
    target.resize(static_cast<size_t>(n));
    const size_t slash = current.rfind('/');
    if (!target.starts_with('/') && slash != std::string::npos) {
      // With current "work/out.yml" and target "../outside/t.yml" this gives
      // "work/../outside/t.yml".
      target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  throw os_error("open", path, ELOOP);
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  struct stat st {};
  // lstat does not follow links, so a real folder is refused here while a link to a folder passes
  // and is replaced by the rename.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw os_error("open", path, EISDIR);
  replace_file(path, path, bytes, mode);
}

void write_user_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string target = final_target(path);
  check_not_directory(target, path);
  replace_file(target, path, bytes, mode);
}

}  // namespace base
