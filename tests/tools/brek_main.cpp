// Stand-in `brek`: image references in YAML resolved to digests through the directory registry,
// and the images lock file. See README.md.

#include <filesystem>
#include <map>

#include "standin_support.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

// Rewrites the tree in place. The map is both a cache and a table of answers known beforehand: a
// reference already in it is not looked up in the registry, and each new one is added for the lock
// file. An "image" key whose value is not a string is walked like any other key, so images nested
// below it are still found.
void resolve(Json& node, std::map<std::string, std::string>& resolved) {
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) {
      if (k == "image" && v.is_string()) {
        std::string ref = v.get<std::string>();
        if (!resolved.contains(ref)) resolved[ref] = standin::registry_lookup(ref).resolved();
        v = resolved[ref];
      } else {
        resolve(v, resolved);
      }
    }
  } else if (node.is_array()) {
    for (auto& v : node) resolve(v, resolved);
  }
}

int brek_main(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  std::string lock_output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-f" && i + 1 < args.size()) {
      inputs.push_back(args[++i]);
    } else if (a == "--hurlex-lock-output" && i + 1 < args.size()) {
      lock_output = args[++i];
    } else if (a.starts_with("--hurlex-lock-output=")) {
      lock_output = a.substr(a.find('=') + 1);
    } else if (a == "--build=false") {
    } else {
      // Also reached by "-f" or "--hurlex-lock-output" as the last word, since neither branch
      // above matches without a value to take.
      fail("unknown argument " + a);
    }
  }
  if (inputs.empty()) fail("expected at least one -f");
  std::vector<Json> docs;
  auto add = [&](const std::string& text, const std::string& what) {
    for (auto& d : standin::parse_yaml_stream(text, what)) docs.push_back(std::move(d));
  };
  for (const auto& in : inputs) {
    if (in == "-") {
      add(standin::read_stdin(), "stdin");
    } else if (fs::is_directory(in)) {
      for (const auto& rel : standin::list_files(in)) {
        if (rel.ends_with(".yml") || rel.ends_with(".yaml")) {
          // The listed names are relative to the input directory, so they are joined to it for
          // reading, while messages show the short name.
          add(standin::read_file((fs::path(in) / rel).string()), rel);
        }
      }
    } else if (fs::is_regular_file(in)) {
      add(standin::read_file(in), in);
    } else {
      fail("input " + in + " does not exist");
    }
  }
  // An images lock among the inputs (the one a release wrote into the bundle) is configuration:
  // its images stand for the references they were locked from, and it is not part of the output.
  std::map<std::string, std::string> resolved;
  std::vector<Json> out;
  for (auto& d : docs) {
    // The object test comes first because value() throws on a document that is a list or a scalar.
    if (d.is_object() && d.value("apiVersion", "") == "hurlex.r7mq.io/v1alpha1" &&
        d.value("kind", "") == "ImagesLock") {
      for (const auto& image : d.value("images", Json::array())) {
        const Json id = image.value("annotations", Json::object()).value("brek.r7mq.io/id", Json());
        const Json locked = image.value("image", Json());
        if (!id.is_string() || !locked.is_string()) fail("images lock entry without image or id");
        // Maps the original reference to the locked one, so resolve will use it without a registry
        // lookup. If two entries have the same id, the later one wins.
        resolved[id.get<std::string>()] = locked.get<std::string>();
      }
      continue;
    }
    out.push_back(std::move(d));
  }
  // A separate pass after the loop above, so that a lock applies to documents that came before it
  // in the inputs too.
  for (auto& d : out) resolve(d, resolved);
  if (!lock_output.empty()) {
    Json images = Json::array();
    // The map is sorted by original reference, so the lock does not depend on the order of the
    // inputs. Entries taken from an input lock are written again, even when no document used them.
    for (const auto& [original, digest] : resolved) {
      images.push_back({{"image", digest}, {"annotations", {{"brek.r7mq.io/id", original}}}});
    }
    Json lock = {
        {"apiVersion", "hurlex.r7mq.io/v1alpha1"}, {"kind", "ImagesLock"}, {"images", images}};
    standin::write_file(lock_output, standin::emit_stream({lock}));
  }
  std::fputs(standin::emit_stream(out).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("brek", argc, argv, brek_main); }
