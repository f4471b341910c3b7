// What jex-package loads, and when: a command that needs no cluster and no list maps the C library
// alone (the C++ runtime, the fmt and YAML libraries and the runtime's two rounding-mode calls into
// the maths library are linked in, the HTTP, JSON-parsing and crypto libraries are never load-time
// dependencies), and a list still decodes with the lazily loaded JSON parser. Read from the dynamic
// loader's own report (LD_DEBUG=libs).

#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>
#include <sstream>
#include <string>

#include "support/e2e.h"

namespace {

// The libraries the dynamic loader reported finding, by file name.
std::set<std::string> loaded_libraries(const std::string& loader_report) {
  std::set<std::string> names;
  std::istringstream lines(loader_report);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("find library=");
    if (at == std::string::npos) continue;
    const auto start = at + std::string("find library=").size();
    names.insert(line.substr(start, line.find(' ', start) - start));
  }
  return names;
}

TEST(StartUp, VersionAndHelpMapTheCLibraryAlone) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"--help"}}) {
    e2e::Result r = e2e::run(e2e::bin("jex-package"), args, {.env = {"LD_DEBUG=libs"}});
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::set<std::string> loaded = loaded_libraries(r.err);
    ASSERT_FALSE(loaded.empty()) << r.err;  // the loader did report
    for (const char* lazy : {"libcurl.so.4", "libcrypto.so.3", "libssl.so.3"}) {
      EXPECT_FALSE(loaded.contains(lazy)) << lazy << " loaded at start by " << args[0];
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizer builds keep the shared C++ runtime their own runtimes expect, and at -O0 the JSON
    // parser's header leaves out-of-line code that calls the library's number parsing, making it a
    // load-time dependency there.
    EXPECT_FALSE(loaded.contains("libsimdjson.so.14")) << "loaded at start by " << args[0];
    // (libm's archive members are linked in where lld links the program; scripts/setup installs
    // it.)
    EXPECT_EQ(loaded, (std::set<std::string>{"libc.so.6"})) << r.err;
#endif
  }
}

// The program's parser calls reach the library through the lazy entry point (this test binary
// links the same shim as jex-package), and a list decodes with it.
TEST(SimdjsonShim, ParsesThroughTheLoadedLibrary) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  const std::string text = R"({"items": [1, -2, 3.5, "x", true, null, {"k": []}]})";
  ASSERT_EQ(parser.parse(text.data(), text.size()).get(doc), simdjson::SUCCESS);
  simdjson::dom::array items;
  ASSERT_EQ(doc["items"].get_array().get(items), simdjson::SUCCESS);
  EXPECT_EQ(items.size(), 7u);
  EXPECT_NE(simdjson::get_active_implementation()->name(), "unavailable");
}

}  // namespace
