#pragma once
// File checks shared by the init steps.

#include <string>

namespace trisk::cmd::package::init {

// Whether `path` exists. A missing file gives false; any other failure to look at it is a
// base::Error ("stat PATH: permission denied").
bool file_exists(const std::string& path);

}  // namespace trisk::cmd::package::init
