#pragma once
// Values stamped into the executable by the build: the plugin version, source revision and date,
// the plugin runtime's own version, and the processor architecture the executable was built for.

#include <string>

namespace plugin::buildinfo {

const char* version();  // "v3.6.2"
const char* sha();
const char* date();

// The runtime library version from the executable's build record ("v1.0.1"). The process aborts
// with "Can't read BuildInfo" when the record is missing.
std::string runtime_version();

// "amd64", "arm64", "386", "arm", "riscv64", "ppc64le", "s390x", ...
const char* binary_arch();

}  // namespace plugin::buildinfo
