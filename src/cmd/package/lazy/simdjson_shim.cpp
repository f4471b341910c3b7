// Loads libsimdjson on first use instead of at process start: only the list commands decode with
// it, and the library would bring the shared C++ runtime (which jex-package otherwise links in) to
// every start. The program's one entry point into the library is
// `simdjson::get_active_implementation()`, through which the header's inline code reaches every
// other function; this file defines it, resolves the real one from libsimdjson.so.14 once and
// forwards to it. Linked into jex-package only, with --as-needed, so the executable does not list
// the library as a load-time dependency. When the library cannot be loaded, the implementation
// answers every parse with UNSUPPORTED_ARCHITECTURE and the list decoder reads the items with its
// other JSON parser.

#include <dlfcn.h>
#include <simdjson.h>

#include <mutex>

namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>&;

class Unavailable final : public simdjson::implementation {
 public:
  Unavailable() : implementation("unavailable", "libsimdjson.so.14 could not be loaded", 0) {}
  simdjson::error_code create_dom_parser_implementation(
      size_t, size_t,
      std::unique_ptr<simdjson::internal::dom_parser_implementation>&) const noexcept override {
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  simdjson::error_code minify(const uint8_t*, size_t, uint8_t*, size_t&) const noexcept override {
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  bool validate_utf8(const char*, size_t) const noexcept override { return false; }
};

ActiveImplementation unavailable() {
  static const Unavailable impl;
  static simdjson::internal::atomic_ptr<const simdjson::implementation> active{&impl};
  return active;
}

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Fn = ActiveImplementation (*)();
  static Fn real = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_LOCAL: the library's own symbols (this function's real definition among them) stay out
    // of the program's lookup scope.
    if (void* handle = dlopen("libsimdjson.so.14", RTLD_NOW | RTLD_LOCAL)) {
      real = reinterpret_cast<Fn>(dlsym(handle, "_ZN8simdjson25get_active_implementationEv"));
    }
  });
  return real ? real() : unavailable();
}

}  // namespace simdjson
