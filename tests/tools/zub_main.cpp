// Stand-in `zub`: templating of YAML files with data values, and the data values schema as an
// OpenAPI document. See README.md.

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "standin_support.h"
#include "yaml/yaml.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

// The name serves three purposes: file marks are matched against it, its extension decides whether
// the file is processed, and error messages quote it.
struct InputFile {
  std::string name;  // path relative to the -f argument (or "stdin")
  std::string text;
};

// Argument parsing rejects other settings, so later code compares against these two strings alone.
struct FileMark {
  std::string pattern;
  std::string setting;  // "exclude=true" or "type=data"
};

// Mappings merge key by key, and anything else, lists included, is replaced whole by `from`.
// Merging {"a":{"b":5}} into {"a":{"b":1,"c":2}} gives {"a":{"b":5,"c":2}}, so whatever is merged
// last wins.
void merge(Json& into, const Json& from) {
  if (into.is_object() && from.is_object()) {
    for (const auto& [k, v] : from.items()) {
      if (into.contains(k)) {
        merge(into[k], v);
      } else {
        into[k] = v;
      }
    }
    return;
  }
  into = from;
}

// Every key of `values` must be declared in `schema` (when there is a schema).
void check_declared(const Json& values, const Json& schema, const std::string& path) {
  // Recursion ends as soon as either side is not a mapping, so key names are checked but value
  // types and list elements are not. With schema {"a":{"b":0}}, the values {"a":{"x":1}} fail as
  // "a.x".
  if (!values.is_object() || !schema.is_object()) return;
  for (const auto& [k, v] : values.items()) {
    std::string p = path.empty() ? k : path + "." + k;
    if (!schema.contains(k)) fail("Given data value is not declared in schema: " + p);
    check_declared(v, schema[k], p);
  }
}

// Without a newline, find gives npos and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Replaces "(@= data.values.a.b @)" by the value's JSON text (valid YAML in any position).
std::string substitute(const std::string& text, const Json& values, const std::string& file) {
  // Group 1 holds the path with its leading dot, such as ".a.b", and at least one key is required.
  // Compiled once, since every template passes through here.
  static const std::regex expr(R"(\(@=\s*data\.values((?:\.[A-Za-z0-9_-]+)+)\s*@\))");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), expr);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // Copies the text between the previous match and this one unchanged.
    out += text.substr(last, it->position() - last);
    const Json* v = &values;
    std::string path = (*it)[1].str().substr(1);
    // Splits the path at its dots and walks down one mapping per key. For "a.b" the keys are "a"
    // and "b", so {"a":{"b":3}} turns "x: (@= data.values.a.b @)" into "x: 3".
    for (const auto& key : [&] {
           std::vector<std::string> keys;
           std::size_t start = 0;
           while (true) {
             auto dot = path.find('.', start);
             keys.push_back(path.substr(start, dot - start));
             if (dot == std::string::npos) break;
             start = dot + 1;
           }
           return keys;
         }()) {
      // The lookup below is on a const value, where a missing key is undefined behaviour, so this
      // test must come first and fail must not return.
      if (!v->is_object() || !v->contains(key)) {
        fail(file + ": data value data.values." + path + " is not defined");
      }
      v = &(*v)[key];
    }
    out += v->dump();
    last = it->position() + it->length();
  }
  out += text.substr(last);
  // Catches expressions the regex did not match. The whole result is searched, so an inserted
  // value containing "(@" is rejected too.
  if (out.find("(@") != std::string::npos) fail(file + ": malformed template expression");
  return out;
}

// Stops at the first "#@" comment that is not understood, so a template relying on unsupported
// directives is not rendered as if they had been applied.
void check_comments(const InputFile& f, bool ignore_unknown) {
  std::size_t pos = 0;
  int line_no = 0;
  // The bound includes size() because a text ending in a newline has one last empty line starting
  // there; find and substr both accept that position.
  while (pos <= f.text.size()) {
    auto end = f.text.find('\n', pos);
    std::string line = f.text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    ++line_no;
    auto hash = line.find("#@");
    if (hash != std::string::npos && !ignore_unknown) {
      std::string comment = line.substr(hash);
      // The two headers count on the first line alone, and must match to the end of the line.
      // Descriptions are accepted just in files whose first line is the schema header.
      bool known =
          (line_no == 1 && (comment == "#@data/values" || comment == "#@data/values-schema")) ||
          (first_line(f.text) == "#@data/values-schema" && comment.starts_with("#@schema/desc \""));
      if (!known) {
        fail(f.name + ":" + std::to_string(line_no) + ": unknown comment " + comment +
             " (hint: use --ignore-unknown-comments)");
      }
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

// Descriptions from `#@schema/desc "text"` lines of a schema file, by the dotted path of the key
// on the next key line (keys of mappings only, found by indentation).
void collect_descriptions(const std::string& text, std::map<std::string, std::string>& out) {
  // The leading blanks are captured to measure the indentation. List entries such as "- name:" do
  // not match and are skipped.
  static const std::regex key_line(R"(^(\s*)([A-Za-z0-9_-]+):)");
  static const std::regex desc_line(R"(^\s*#@schema/desc\s+"((?:[^"\\]|\\.)*)\"\s*$)");
  // The chain of keys enclosing the current line, outermost first, each with its indentation,
  // which grows strictly from bottom to top.
  std::vector<std::pair<std::size_t, std::string>> stack;
  std::optional<std::string> pending;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, desc_line)) {
      // Held until the next key line, so blank lines or other comments may stand in between; a
      // second description before that key replaces the first.
      pending = m[1].str();
      continue;
    }
    if (!std::regex_search(line, m, key_line)) continue;
    // Keys at this depth or deeper are closed before the new one is pushed. After "db:" and "
    // host:", a line "  port:" drops host and leaves db, port, giving the path "db.port".
    std::size_t indent = m[1].length();
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    stack.emplace_back(indent, m[2].str());
    if (pending) {
      std::string path;
      for (const auto& [i, k] : stack) path += (path.empty() ? "" : ".") + k;
      out[path] = *pending;
      pending.reset();
    }
  }
}

// Declared ahead because the two functions call each other: this one builds the node, the other
// adds its description.
Json openapi_schema_of(const Json& v, const std::map<std::string, std::string>& descriptions,
                       const std::string& path);

Json openapi_schema(const Json& v, const std::map<std::string, std::string>& descriptions = {},
                    const std::string& path = "") {
  Json schema = openapi_schema_of(v, descriptions, path);
  // The root has an empty path and gets no description.
  if (auto it = descriptions.find(path); !path.empty() && it != descriptions.end()) {
    schema["description"] = it->second;
  }
  return schema;
}

// Derives the type from an example value, which also becomes the default. Mappings are closed to
// undeclared keys, matching what check_declared enforces.
Json openapi_schema_of(const Json& v, const std::map<std::string, std::string>& descriptions,
                       const std::string& path) {
  if (v.is_object()) {
    Json props = Json::object();
    for (const auto& [k, child] : v.items()) {
      props[k] = openapi_schema(child, descriptions, path.empty() ? k : path + "." + k);
    }
    return {{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
  }
  if (v.is_array()) {
    // The first element stands for all items, and an empty list leaves them unconstrained. The
    // default is an empty list even when the schema shows elements. Path and descriptions are not
    // passed on, so nothing inside items is described.
    return {{"type", "array"},
            {"items", v.empty() ? Json::object() : openapi_schema(v.front())},
            {"default", Json::array()}};
  }
  if (v.is_boolean()) return {{"type", "boolean"}, {"default", v}};
  // Must precede the is_number test, which is true for integers as well: 3 becomes "integer", 3.5
  // becomes "number".
  if (v.is_number_integer()) return {{"type", "integer"}, {"default", v}};
  if (v.is_number()) return {{"type", "number"}, {"default", v}};
  if (v.is_string()) return {{"type", "string"}, {"default", v}};
  return {{"nullable", true}, {"default", nullptr}};
}

int zub_main(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  std::vector<std::string> values_files;
  std::vector<FileMark> marks;
  bool ignore_unknown = false;
  bool inspect = false;
  bool validate = true;  // data values checked against the schema
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Advances the loop index past the value, so it is not read as a flag. The reference `a` still
    // names the flag.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail("flag " + a + " needs a value");
      return args[++i];
    };
    if (a == "-f") {
      inputs.push_back(next());
    } else if (a == "--data-values-file") {
      values_files.push_back(next());
    } else if (a == "--file-mark") {
      const std::string& m = next();
      // The last colon separates the setting, so the pattern may contain colons itself.
      auto colon = m.rfind(':');
      if (colon == std::string::npos) fail("file mark must be <pattern>:<setting>: " + m);
      FileMark mark{m.substr(0, colon), m.substr(colon + 1)};
      if (mark.setting != "exclude=true" && mark.setting != "type=data") {
        fail("file mark setting not understood: " + mark.setting);
      }
      marks.push_back(mark);
    } else if (a == "--ignore-unknown-comments") {
      ignore_unknown = true;
    } else if (a == "--dangerous-data-values-disable-validation") {
      validate = false;
    } else if (a == "--data-values-schema-inspect") {
      inspect = true;
    } else if (a == "--output=openapi-v3") {
      // Flags are read left to right, so the inspect flag has to come before this one.
      if (!inspect) fail("--output is only understood with --data-values-schema-inspect");
    } else {
      fail("unknown argument " + a);
    }
  }
  if (inputs.empty()) fail("expected at least one -f");
  int stdin_users = 0;
  // Adds one for each "-". Inputs and values files are counted together because they share one
  // stream, which a first read would drain.
  for (const auto& p : inputs) stdin_users += p == "-";
  for (const auto& p : values_files) stdin_users += p == "-";
  if (stdin_users > 1) fail("standard input can be used only once");

  std::vector<InputFile> files;
  for (const auto& in : inputs) {
    if (in == "-") {
      // The made-up name has a YAML extension, so it passes the filter below and file marks can
      // match it.
      files.push_back({"stdin.yml", standin::read_stdin()});
    } else if (fs::is_directory(in)) {
      for (const auto& rel : standin::list_files(in)) {
        files.push_back({rel, standin::read_file((fs::path(in) / rel).string())});
      }
    } else if (fs::is_regular_file(in)) {
      files.push_back({fs::path(in).filename().string(), standin::read_file(in)});
    } else {
      fail("input " + in + " does not exist");
    }
  }

  Json schema;  // null when there is none
  std::map<std::string, std::string> descriptions;
  Json values = Json::object();
  std::vector<InputFile> templates;
  // Files are taken in input order, so later schema and values documents override earlier ones.
  for (const auto& f : files) {
    bool excluded = false;
    bool data = false;
    for (const auto& m : marks) {
      if (standin::glob_match(m.pattern, f.name)) {
        excluded = excluded || m.setting == "exclude=true";
        data = data || m.setting == "type=data";
      }
    }
    // Both settings keep a file out of templating, and it is skipped before its comments are
    // checked.
    if (excluded || data) continue;
    if (!f.name.ends_with(".yml") && !f.name.ends_with(".yaml")) continue;
    check_comments(f, ignore_unknown);
    std::string head = first_line(f.text);
    if (head == "#@data/values-schema") {
      collect_descriptions(f.text, descriptions);
      for (const auto& doc : standin::parse_yaml_stream(f.text, f.name)) {
        if (schema.is_null()) schema = Json::object();
        merge(schema, doc);
      }
    } else if (head == "#@data/values") {
      for (const auto& doc : standin::parse_yaml_stream(f.text, f.name)) merge(values, doc);
    } else {
      templates.push_back(f);
    }
  }
  // Returns before values files are read or templates rendered; just the schema matters here.
  if (inspect) {
    if (schema.is_null()) fail("no data values schema given");
    Json doc = {
        {"openapi", "3.0.0"},
        {"info", {{"version", "0.1.0"}, {"title", "zub data values schema"}}},
        {"paths", Json::object()},
        {"components", {{"schemas", {{"dataValues", openapi_schema(schema, descriptions)}}}}}};
    std::fputs(yaml::emit(doc).c_str(), stdout);
    return 0;
  }
  // Schema values are the defaults, overridden by values files among the inputs, then by each
  // --data-values-file in command-line order.
  Json all = schema.is_null() ? Json::object() : schema;
  if (validate && !schema.is_null()) check_declared(values, schema, "");
  merge(all, values);
  for (const auto& vf : values_files) {
    std::string text = vf == "-" ? standin::read_stdin() : standin::read_file(vf);
    for (const auto& doc : standin::parse_yaml_stream(text, vf)) {
      if (!doc.is_object()) fail(vf + ": data values must be a mapping");
      // Checked against the schema and not `all`, which with validation on holds declared keys but
      // is the merge target.
      if (validate && !schema.is_null()) check_declared(doc, schema, "");
      merge(all, doc);
    }
  }
  // Documents are collected first and written once, so a template that fails leaves no partial
  // output.
  std::vector<Json> out;
  for (const auto& t : templates) {
    std::string text = substitute(t.text, all, t.name);
    for (auto& doc : standin::parse_yaml_stream(text, t.name)) out.push_back(std::move(doc));
  }
  std::fputs(standin::emit_stream(out).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("zub", argc, argv, zub_main); }
