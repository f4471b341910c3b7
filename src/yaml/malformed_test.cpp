// Malformed documents give back everything their parser held: each reader, on each kind of fault,
// repeated until 10,000 documents have failed, leaves the heap as it found it. In an
// AddressSanitizer build LeakSanitizer also looks for unreachable blocks at the end (it must be
// on); elsewhere the C library's own count of allocated bytes is the measure.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "yaml/node.h"
#include "yaml/yaml.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define JEX_YAML_TEST_ASAN 1
// The sanitizer runtime's count of bytes in live blocks (gcc ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

size_t allocated_bytes() {
#ifdef JEX_YAML_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

bool leak_checker_disabled() {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    if (options != nullptr &&
        std::string_view(options).find("detect_leaks=0") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One malformed document of each kind of fault: the parser's own (scanner and grammar, among them
// the tab after a ':' inside a "?" key whose clean-up the parser gets wrong) and the readers'
// (anchors, keys, tags, depth, encoding), failing in the first or in a later document. Some are
// faults for the JSON reader only: the node tree keeps duplicate and collection keys and tags.
struct Malformed {
  std::string_view text;
  bool json_only = false;
};
const Malformed kMalformed[] = {
    {"? k:\t:"},
    {"? k:\t?"},
    {"? k:\t- x"},
    {"? a\n  b:\t|\n"},
    {"-\t-"},
    {"\tkey: v\n"},
    {"a: [1, 2"},
    {"a: {b: 1"},
    {"a: 'open"},
    {"a: \"bad \\q escape\""},
    {"a:\n  - b\n - c\n"},
    {"a: b: c"},
    {"%TAG !x! tag:x,2000:\n--- !y!z v\n"},
    {"a: *nope"},
    {"&a [*a]"},
    {"a: 1\nb: \xC3\x28\n"},
    {"ok: 1\n---\nnext: [\n"},
    {"a: 1\na: 2\n", true},
    {"{[1]: 2}", true},
    {"v: !!int ten", true},
};

TEST(YamlMalformed, TenThousandFailuresLeakNothing) {
  ASSERT_FALSE(leak_checker_disabled()) << "this test needs LeakSanitizer on (detect_leaks=1)";
  struct Reader {
    std::function<void(std::string_view)> read;
    bool node_tree = false;
  };
  const Reader readers[] = {
      {[](std::string_view text) { yaml::parse_all(text); }},
      {[](std::string_view text) { yaml::parse_all(text, {.echo_content = false}); }},
      // With the parser on a thread of its own, as for large texts.
      {[](std::string_view text) { yaml::detail::parse_all(text, {}, true); }},
      {[](std::string_view text) { yaml::parse_node_tree(text); }, true},
  };
  auto fail_all = [&](int rounds) {
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const Malformed& doc : kMalformed) {
        for (const Reader& reader : readers) {
          if (doc.json_only && reader.node_tree) continue;
          try {
            reader.read(doc.text);
            ADD_FAILURE() << "no error for: " << doc.text;
          } catch (const base::Error& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with("yaml: ")) << e.what();
            ++failures;
          }
        }
      }
    }
    return failures;
  };
  // The first round also makes the readers' and the test framework's one-time allocations.
  const int per_round = fail_all(1);
  ASSERT_GT(per_round, 0);
  constexpr int kDocuments = 10'000;
  size_t before = allocated_bytes();
  int failures = fail_all((kDocuments + per_round - 1) / per_round);
  size_t after = allocated_bytes();
  EXPECT_GE(failures, kDocuments);
  // A parser kept per failure would be about 1 KB each; a little slack for the allocator's and
  // the framework's own bookkeeping.
  EXPECT_LT(after, before + size_t{16} * 1024)
      << "bytes held after " << failures << " malformed documents: " << (after - before);
#ifdef JEX_YAML_TEST_ASAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found unreachable blocks";
#endif
}

}  // namespace
