#pragma once
// File reading and atomic writing with errors that name the file.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// The whole file. Throws base::Error naming the file: "open PATH: no such file or directory",
// "read PATH: is a directory".
std::string read_file(const std::string& path);

// Writes through a temporary file in the same directory (fsync, then rename over `path`), so an
// interrupted write never leaves a truncated file. The umask applies to `mode`. Throws base::Error
// naming the file ("open PATH: permission denied"); the temporary file is removed on failure.
void write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0777);

}  // namespace base
