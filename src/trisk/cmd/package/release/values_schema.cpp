/*
 * Builds the values schema of a package in one of two ways. For a Helm chart, values.yaml is
 * parsed into a node tree that keeps tags and comments, and node_items walks it recursively:
 * scalar_items turns a leaf into a type and a default, while description turns the comment above a
 * key into text. For zub templates the tool is run and the schema is picked out of its output. No
 * state is kept between calls. Missing values give a null schema, whereas text that cannot be
 * typed ends in base::Error.
 */
#include "trisk/cmd/package/release/values_schema.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "proc/process.h"
#include "trisk/cmd/core/work_dir.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::release {

namespace {

using json = nlohmann::json;
using yaml::Kind;
using yaml::Node;

// Deletes each occurrence of `from` in one pass from left to right; text that only comes together
// through a deletion is not searched again. `from` must not be empty, or the search would hit the
// same position forever.
void replace_all(std::string& s, std::string_view from) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

std::string trim_space(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The description taken from a key's head comment: the lines joined, then the first of the known
// comment markers removed.
std::optional<std::string> description(const std::string& key_text, std::string comment) {
  // Without a comment the schema gets no "description" at all, whereas a bare "#" gives an empty
  // one.
  if (comment.empty()) return std::nullopt;
  // The longer marker goes first: removing "\n#" first would leave the second "#" of a "##" line
  // in the text. The blank after the marker stays and separates the joined lines, so "## a\n## b"
  // becomes "## a b".
  replace_all(comment, "\n##");
  replace_all(comment, "\n#");
  std::string rest;
  std::string key_prefix = "# " + key_text;
  // The more specific prefixes are tried before the plain "#", which would match them too. With
  // key `port`, "# port -- the port to serve" becomes "-- the port to serve", since only one
  // marker is removed; "# -- the name" above `name` becomes "the name".
  if (starts_with(comment, key_prefix)) {
    rest = comment.substr(key_prefix.size());
  } else if (starts_with(comment, "# --")) {
    rest = comment.substr(4);
  } else if (starts_with(comment, "##")) {
    rest = comment.substr(2);
  } else if (starts_with(comment, "#")) {
    rest = comment.substr(1);
  } else {
    rest = comment;
  }
  return trim_space(rest);
}

// Boolean texts as the values files' tools accept them.
bool parse_bool(const std::string& text) {
  static const char* const truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const falsy[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : truthy) {
    if (text == t) return true;
  }
  for (const char* f : falsy) {
    if (text == f) return false;
  }
  // Reached when an explicit tag puts another word here, as in `!!bool maybe`.
  throw base::Error(fmt::format("parsing boolean {}: invalid syntax", base::quote(text)));
}

std::int64_t parse_int(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only an optional sign and decimal digits pass, so "0x1F" is refused here even though its tag
  // is !!int.
  bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
  if (!decimal) {
    throw base::Error(fmt::format("parsing integer {}: invalid syntax", base::quote(text)));
  }
  std::int64_t value = 0;
  // std::from_chars understands a leading '-' but not a '+', so the plus is stepped over. Reading
  // front() is fine because the check above has ruled out empty text.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // The syntax is already checked, so what fails here is the range: 9223372036854775808 is one
  // more than an int64 can hold.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw base::Error(fmt::format("parsing integer {}: value out of range", base::quote(text)));
  }
  return value;
}

double parse_float(const std::string& text) {
  // Decimal forms only: digits, an optional point and exponent (".inf" and ".nan" are not numbers
  // here, nor are underscores).
  bool ok = !text.empty();
  bool digits = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  // Digits may stand on either side of the point, so "5." and ".5" both pass; a lone "." fails
  // because `digits` stays false.
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  // An exponent counts only after a mantissa and needs digits of its own: "1e+5" passes, "1e" and
  // "e5" do not.
  if (digits && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      exp_digits = true;
    }
    ok = exp_digits;
  }
  ok = ok && digits && i == text.size();
  if (!ok) throw base::Error(fmt::format("parsing float {}: invalid syntax", base::quote(text)));
  // strtod sets errno on failure but does not reset it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  // Only overflow is an error, as with "1e400". A value too small for a double also may set
  // ERANGE, but the tiny or zero result is kept.
  if (errno == ERANGE && std::isinf(value)) {
    throw base::Error(fmt::format("parsing float {}: value out of range", base::quote(text)));
  }
  return value;
}

// Chooses the schema by the node's YAML tag, not by the look of its text. Tags without a branch of
// their own, such as timestamps, end up as strings with the text unchanged as default.
json scalar_items(const Node& value) {
  json items = json::object();
  // A null default says nothing about the intended type, so each of the six types is offered as a
  // nullable alternative.
  if (value.tag == "!!null") {
    json alternatives = json::array();
    for (const char* type : {"integer", "number", "boolean", "string", "object", "array"}) {
      json alt = {{"type", type}, {"default", nullptr}, {"nullable", true}};
      if (std::string_view(type) == "array") alt["items"] = json::object();
      alternatives.push_back(std::move(alt));
    }
    items["oneOf"] = std::move(alternatives);
  } else if (value.tag == "!!bool") {
    items["type"] = "boolean";
    items["default"] = parse_bool(value.value);
  } else if (value.tag == "!!int") {
    items["type"] = "integer";
    items["default"] = parse_int(value.value);
  } else if (value.tag == "!!float") {
    items["type"] = "number";
    items["format"] = "float";
    items["default"] = parse_float(value.value);
  } else {
    items["type"] = "string";
    items["default"] = value.value;
  }
  return items;
}

// The schema items of `value`. `key` is the mapping key the value belongs to (nullptr for the root
// and for sequence elements) and `key_comment` the comment that describes it. `first_key_comment`
// is handed to the first key of a mapping that has no comment of its own (a sequence element's
// comment above its dash).
json node_items(const Node* key, const std::string& key_comment, const Node& value,
                const std::string& first_key_comment, int depth) {
  // The depth grows with each nested value and also with each alias followed, so a chain of
  // aliases is bounded as well.
  if (depth > yaml::max_depth) throw base::Error("values file nests too deeply");
  json items = json::object();
  if (key) {
    if (auto d = description(key->value, key_comment)) items["description"] = *d;
  }
  switch (value.kind) {
    case Kind::sequence: {
      items["type"] = "array";
      items["default"] = json::array();
      if (value.children.empty()) {
        items["items"] = json::object();
      } else {
        // The first element alone decides the item type: [a, b] gives string items with default
        // "a". The array's own default stays empty, so the listed elements are not carried over as
        // a default list.
        const Node& element = value.children.front().resolved();
        // The comment is looked for on the entry as written, then on the node an alias leads to,
        // then in what the enclosing level handed down.
        std::string item_comment = value.children.front().head_comment;
        if (item_comment.empty()) item_comment = element.head_comment;
        if (item_comment.empty()) item_comment = first_key_comment;
        std::string inherited;
        // An element has no key and so gets no description itself. Its comment moves on to its
        // first child, unless that child has its own: for "# the first port" above "- name: http",
        // the text ends up on `name`.
        if (!element.children.empty() && element.children.front().head_comment.empty()) {
          inherited = item_comment;
        }
        items["items"] = node_items(nullptr, "", element, inherited, depth + 1);
      }
      break;
    }
    case Kind::mapping: {
      items["type"] = "object";
      json properties = json::object();
      // Children alternate between key and value, hence the step of two and the check that a value
      // follows the key.
      for (std::size_t i = 0; i + 1 < value.children.size(); i += 2) {
        const Node& k = value.children[i];
        std::string comment = k.head_comment;
        if (i == 0 && comment.empty()) comment = first_key_comment;
        // A key may itself be an alias, so its name is taken from the resolved node. The empty
        // last comment keeps an inherited comment from reaching nested mappings.
        properties[k.resolved().value] =
            node_items(&k, comment, value.children[i + 1], "", depth + 1);
      }
      // An empty mapping has no members to describe, so it gets the default {} in place of
      // "properties".
      if (properties.empty()) {
        items["default"] = json::object();
      } else {
        items["properties"] = std::move(properties);
      }
      break;
    }
    case Kind::scalar:
      items.update(scalar_items(value));
      break;
    case Kind::alias:
      if (!value.alias)
        throw base::Error(fmt::format("unknown anchor {}", base::quote(value.value)));
      // The target is described again in full, but under the key and comment of the place that
      // uses the alias. For `copy: *b` the properties come from the anchor and a description from
      // the comment above `copy`.
      return node_items(key, key_comment, *value.alias, first_key_comment, depth + 1);
    default:
      throw base::Error("Unrecognized type yaml::Kind");
  }
  return items;
}

}  // namespace

nlohmann::json helm_values_schema(std::string_view values_yaml) {
  Node root = yaml::parse_node_tree(values_yaml);
  if (root.kind != Kind::document) {
    throw base::Error(fmt::format("invalid node kind supplied: {}", static_cast<int>(root.kind)));
  }
  // Text with nothing but comments parses to a document without children; null tells the caller
  // that there is no schema.
  if (root.children.empty()) return nullptr;
  const Node& top = root.children.front();
  if (top.kind != Kind::mapping) {
    throw base::Error(
        fmt::format("values file must resolve to a map (was {})", static_cast<int>(top.kind)));
  }
  json schema = node_items(nullptr, "", top, "", 0);
  // Through YAML and back, as the released documents carry it.
  return yaml::parse(yaml::emit(schema));
}

apis::ValuesSchema HelmValuesSchemaGen::schema() const {
  namespace fs = std::filesystem;
  const std::string dir = core::WorkDir(work_dir).path(path);
  struct stat st {};
  // The directory is checked apart from the file, because a missing chart is an error while a
  // chart without values.yaml is normal.
  if (::stat(dir.c_str(), &st) != 0) {
    throw base::Error(fmt::format("stat {}: {}", dir, base::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw base::Error(fmt::format("expected {} to be directory", dir));
  fs::path file = fs::path(dir) / "values.yaml";
  std::error_code ec;
  // exists() returns false both for an absent file and for a failed lookup; `ec` tells them apart,
  // and only the former gives an empty schema.
  if (!fs::exists(file, ec)) {
    if (ec) throw base::Error(fmt::format("open {}: {}", file.string(), ec.message()));
    return {};
  }
  std::string text = base::read_file(file.string());
  apis::ValuesSchema result;
  if (text.empty()) return result;
  result.open_apiv3 = helm_values_schema(text);
  return result;
}

namespace {

// The member of `object` whose key equals `key` without regard to case.
const json* find_folded(const json& object, std::string_view key) {
  // Null for anything but an object lets the caller look into output of any shape. The returned
  // pointer leads into `object` and is valid only while that lives unchanged.
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

apis::ValuesSchema ValuesSchemaGen::schema() const {
  proc::Command command;
  command.name = "zub";
  command.dir = work_dir;
  command.args = {"--data-values-schema-inspect", "--output=openapi-v3"};
  for (const auto& path : paths) {
    command.args.push_back("-f");
    command.args.push_back(path);
  }
  std::string out;
  std::string err;
  // The two streams are collected apart, so that messages on stderr do not mix with the YAML on
  // stdout.
  command.stdout_writer = proc::append_to(out);
  command.stderr_writer = proc::append_to(err);
  // A zub that cannot be run and one that exits with a failure both end up in `run_error`, and are
  // reported in one form with stderr appended, such as "exit status 1: zub complains".
  std::string run_error;
  try {
    proc::ExitState state = proc::run(command);
    if (!state.success()) run_error = state.string();
  } catch (const base::Error& e) {
    run_error = e.what();
  }
  if (!run_error.empty()) throw base::Error(fmt::format("{}: {}", run_error, err));

  apis::ValuesSchema result;
  try {
    json doc = yaml::parse(out);
    const json* components = find_folded(doc, "components");
    // Each lookup runs only if the one before found something, so a gap at any level ends in null
    // JSON instead of an error.
    const json* schemas = components ? find_folded(*components, "schemas") : nullptr;
    const json* data_values = schemas ? find_folded(*schemas, "dataValues") : nullptr;
    result.open_apiv3 = data_values ? yaml::parse(yaml::emit(*data_values)) : json(nullptr);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Parsing zub open api output: {}");
  }
  return result;
}

}  // namespace trisk::cmd::package::release
