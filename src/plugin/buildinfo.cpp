/*
 * Answers questions about the running executable from values fixed at compile time. Plain strings
 * come straight from macros, the runtime version is looked up in a small text record, and the
 * architecture name is chosen by the preprocessor.
 */
#include "plugin/buildinfo.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifndef JEX_BUILD_VERSION
#error "JEX_BUILD_VERSION must be defined by the build"
#endif
#ifndef JEX_BUILD_SHA
#error "JEX_BUILD_SHA must be defined by the build"
#endif
#ifndef JEX_BUILD_DATE
#error "JEX_BUILD_DATE must be defined by the build"
#endif
#ifndef JEX_RUNTIME_MODULE
#error "JEX_RUNTIME_MODULE must be defined by the build"
#endif

namespace plugin::buildinfo {
namespace {

// The build record: one "path@version" line per dependency the executable was built with.
constexpr const char* kBuildRecord = JEX_RUNTIME_MODULE "\n";
constexpr std::string_view kRuntimeModulePath = "jex/plugin-runtime";

}  // namespace

const char* version() { return JEX_BUILD_VERSION; }
const char* sha() { return JEX_BUILD_SHA; }
const char* date() { return JEX_BUILD_DATE; }

std::string runtime_version() {
  std::string_view record = kBuildRecord;
  // An empty macro still leaves the appended newline, so a lone "\n" also counts as missing.
  if (record.empty() || record == "\n") {
    std::fputs("Can't read BuildInfo\n", stderr);
    std::abort();
  }
  while (!record.empty()) {
    size_t nl = record.find('\n');
    std::string_view line = record.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would restore the whole
    // record and loop forever.
    record = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
    size_t at = line.find('@');
    if (at != std::string_view::npos && line.substr(0, at) == kRuntimeModulePath) {
      return std::string(line.substr(at + 1));
    }
  }
  return "";
}

const char* binary_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Must come before the plain __powerpc64__ test, which is true for both byte orders.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

}  // namespace plugin::buildinfo
