// Stand-in `cue`: "export --out yaml INPUT... [--path EXPR] [DATA FILE...] [--expression EXPR]" on
// a YAML-compatible subset of CUE. See README.md.

#include <filesystem>
#include <regex>

#include "standin_support.h"
#include "yaml/yaml.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

// Combines two trees without letting either override the other. A null target takes whatever
// comes, mappings are joined key by key, and everything else, lists included, must be equal. For
// example {a: 1} with {b: 2} gives both keys, while {a: 1} with {a: 2} fails with "a: conflicting
// values 1 and 2". The path serves the message alone.
void unify(Json& into, const Json& from, const std::string& path) {
  if (into.is_null()) {
    into = from;
    return;
  }
  if (into.is_object() && from.is_object()) {
    for (const auto& [k, v] : from.items()) {
      std::string p = path.empty() ? k : path + "." + k;
      if (into.contains(k))
        unify(into[k], v, p);
      else
        into[k] = v;
    }
    return;
  }
  if (into != from) fail(path + ": conflicting values " + into.dump() + " and " + from.dump());
}

// The CUE subset: an optional "package" clause and "//" comment lines, the rest YAML.
Json read_cue(const std::string& file) {
  std::string text = standin::read_file(file);
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A blank line has no first non-blank character, so it is cut at its full length, which gives
    // "". Passing npos as the start would throw.
    std::string trimmed = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(" \t"));
    // The trimmed copy is just for the test. The line is kept with its indentation, which carries
    // the YAML structure.
    if (!trimmed.starts_with("package ") && !trimmed.starts_with("//")) kept += line + "\n";
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  try {
    return yaml::parse(kept);
  } catch (const std::exception& e) {
    fail(file + ": not understood: " + e.what());
  }
}

// Follows a dotted path one mapping at a time: "a.b" takes "a" from the root, then "b" from that.
// Returns null when a key is missing or a step is not a mapping. The result points into root, so
// it lasts only as long as root is left unchanged.
const Json* lookup(const Json& root, const std::string& path) {
  const Json* v = &root;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!v->is_object() || !v->contains(key)) return nullptr;
    v = &(*v)[key];
    if (dot == std::string::npos) return v;
    start = dot + 1;
  }
}

// "\(a.b)" inside strings is replaced by the referenced value.
void interpolate(Json& node, const Json& root) {
  static const std::regex ref(R"(\\\(([A-Za-z_][A-Za-z0-9_.]*)\))");
  if (node.is_object() || node.is_array()) {
    for (auto& v : node) interpolate(v, root);
    return;
  }
  if (!node.is_string()) return;
  std::string s = node.get<std::string>();
  std::smatch m;
  std::string out;
  // Each round moves the text before the match and the value into out, then goes on with the rest.
  // With a.b = 3, "v\(a.b)!" gives out "v3" and rest "!", so the node becomes "v3!". Inserted text
  // is not searched again in this loop.
  while (std::regex_search(s, m, ref)) {
    const Json* v = lookup(root, m[1].str());
    if (v == nullptr) fail("reference " + m[1].str() + " not found");
    out += m.prefix().str() + (v->is_string() ? v->get<std::string>() : v->dump());
    // str() makes a copy before the assignment, which is needed because the match refers to
    // positions inside s.
    s = m.suffix().str();
  }
  node = out + s;
}

int cue_main(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "export" || args[1] != "--out" || args[2] != "yaml") {
    fail("expected: export --out yaml ...");
  }
  std::vector<std::string> cue_files;
  std::vector<std::string> data_files;
  std::string place;
  std::string expression;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--path" && i + 1 < args.size()) {
      place = args[++i];
      while (!place.empty() && place.back() == ':') place.pop_back();
    } else if (a == "--expression" && i + 1 < args.size()) {
      expression = args[++i];
    } else if (a.starts_with("-")) {
      fail("unknown argument " + a);
    } else if (fs::is_directory(a)) {
      // Takes the directory's own files and does not descend into subdirectories.
      for (const auto& e : fs::directory_iterator(a)) {
        if (e.is_regular_file() && e.path().extension() == ".cue") cue_files.push_back(e.path());
      }
    } else if (a.ends_with(".cue")) {
      cue_files.push_back(a);
    } else if (a.ends_with(".yaml") || a.ends_with(".yml") || a.ends_with(".json")) {
      data_files.push_back(a);
    } else {
      fail("input " + a + " not understood");
    }
  }
  // Directory iteration has no defined order, so sorting fixes the order of merging and with it
  // the conflict reported first.
  std::sort(cue_files.begin(), cue_files.end());
  if (cue_files.empty()) fail("no CUE files given");
  Json root;
  for (const auto& f : cue_files) unify(root, read_cue(f), "");
  // Data is unified like the CUE files and so cannot override them: a value that differs from one
  // already set is an error.
  for (const auto& f : data_files) {
    Json data = yaml::parse(standin::read_file(f));
    if (!place.empty()) {
      std::vector<std::string> keys;
      std::size_t start = 0;
      while (true) {
        auto dot = place.find('.', start);
        keys.push_back(
            place.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Wraps from the last key outwards: for the path "a.b" and data 5 this makes {b: 5}, then
      // {a: {b: 5}}.
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) data = Json{{*it, data}};
    }
    unify(root, data, "");
  }
  // Done after all merging, so that references in the CUE files can name values that came from the
  // data files.
  interpolate(root, root);
  const Json* out = &root;
  if (!expression.empty()) {
    out = lookup(root, expression);
    if (out == nullptr) fail("expression " + expression + " not found");
  }
  std::fputs(yaml::emit(*out).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("cue", argc, argv, cue_main); }
