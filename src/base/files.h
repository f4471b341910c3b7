#pragma once
// File reading and atomic writing with errors that name the file. Two ways to write: a file the
// program derives inside a folder it works in (write_file_atomic) replaces whatever is at the path,
// a symbolic link included, so a link planted there never makes a write land outside the folder; a
// file the user names (write_user_file) is written through links, so the user's link stays and its
// target gets the new content.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// The whole file. Throws base::Error naming the file: "open PATH: no such file or directory",
// "read PATH: is a directory".
std::string read_file(const std::string& path);

// Writes through a temporary file in the same directory (fsync, then rename over `path`), so an
// interrupted write never leaves a truncated file. The umask applies to `mode`. Throws base::Error
// naming the file ("open PATH: permission denied", "open PATH: is a directory"); the temporary
// file is removed on failure. A symbolic link at `path` is replaced by the file.
void write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0777);

// write_file_atomic for a path the user gave: a symbolic link at `path` (also a chain of them, also
// one whose target does not exist yet) is followed and its final target is replaced atomically in
// the target's own folder; the link stays. Errors name `path` as given ("open PATH: is a
// directory", "open PATH: too many levels of symbolic links").
void write_user_file(const std::string& path, std::string_view bytes, mode_t mode = 0777);

}  // namespace base
