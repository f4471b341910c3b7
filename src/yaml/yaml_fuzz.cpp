// Fuzz target for the YAML readers and the emitter: any input either reads or fails with
// base::Error; whatever reads must survive emit -> parse unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "yaml/node.h"
#include "yaml/yaml.h"

namespace {

bool same(const nlohmann::json& a, const nlohmann::json& b) {
  // NaN is not equal to itself; the dumps (which print it as null) compare such values.
  return a == b || a.dump() == b.dump();
}

void check_round_trip(const nlohmann::json& doc, bool indent_sequences) {
  std::string text = yaml::emit(doc, {.indent_sequences = indent_sequences});
  nlohmann::json back;
  try {
    back = yaml::parse(text);
  } catch (const base::Error& e) {
    std::fprintf(stderr, "emitted YAML does not read back: %s\n%s\n", e.what(), text.c_str());
    std::abort();
  }
  if (!same(back, doc)) {
    std::fprintf(stderr, "round trip changed the value\n%s\n%s\n%s\n", doc.dump().c_str(),
                 text.c_str(), back.dump().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& doc : yaml::parse_all(text)) {
      check_round_trip(doc, false);
      check_round_trip(doc, true);
    }
  } catch (const base::Error&) {
  }
  try {
    yaml::Node tree = yaml::parse_node_tree(text);
    (void)tree;
  } catch (const base::Error&) {
  }
  for (const std::string& doc : yaml::split_documents(text)) {
    try {
      yaml::parse(doc);
    } catch (const base::Error&) {
    }
  }
  return 0;
}
