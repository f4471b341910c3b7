/*
 * Reads a values schema in two separate ways. PackageValuesSchemaParser walks the raw JSON
 * leniently to list the leaves, skipping or dropping entries it cannot use.
 * PackageSchema::default_values() is strict: build_node() first checks the document and turns it
 * into a SchemaNode tree, apply_defaults() then fills an empty object from that tree, and the
 * result is emitted as YAML and commented line by line. A schema can therefore give table rows and
 * still be refused when its defaults are asked for.
 */
#include "trisk/cmd/package/available/values_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>

#include "base/error.h"
#include "base/text.h"
#include "yaml/yaml.h"

namespace trisk::cmd::package::available {

using nlohmann::json;

namespace {

std::string string_or_empty(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null pointer means that `properties` is missing and is shown as <nil>. The doubled braces in
// the message are format escapes and print as one pair.
base::Error unsupported_properties(const json* value) {
  return base::errorf(
      "unable to parse the value schema, the value of key named 'properties' has unsupported type "
      "{}. Expected types are: [map[string]interface{{}}, json.RawMessage] (hint: the valuesSchema "
      "might not have any properties)",
      value ? base::go_value(base::go_value_from_json(*value)) : std::string("<nil>"));
}

const char* json_kind(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

// The part of a schema node that defaulting reads.
struct SchemaNode {
  std::string type;
  std::optional<json> default_value;  // absent or null: no default
  std::vector<std::string> required;
  std::map<std::string, SchemaNode> properties;
  bool nullable = false;

  bool is_required(const std::string& key) const {
    return std::find(required.begin(), required.end(), key) != required.end();
  }
};

// The root has an empty path, and its message then goes without the "path: " prefix.
base::Error schema_error(const std::string& path, const std::string& text) {
  return base::errorf("Building structural schema: {}{}",
                      path.empty() ? std::string() : path + ": ", text);
}

// Builds the node and, recursively, its properties; the first wrong type throws with the path to
// it, such as "properties.a.type". A keyword set to null is treated as absent, and keywords not
// read here are ignored.
SchemaNode build_node(const json& j, const std::string& path) {
  if (!j.is_object())
    throw schema_error(path, fmt::format("expected an object, got {}", json_kind(j)));
  SchemaNode node;
  auto key_path = [&](const char* key) {
    return path.empty() ? std::string(key) : path + "." + key;
  };
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      throw schema_error(key_path("type"),
                         fmt::format("expected a string, got {}", json_kind(*it)));
    node.type = it->get<std::string>();
  }
  // Only the type is checked; the text itself is not needed for defaults.
  if (auto it = j.find("description"); it != j.end() && !it->is_null() && !it->is_string())
    throw schema_error(key_path("description"),
                       fmt::format("expected a string, got {}", json_kind(*it)));
  if (auto it = j.find("default"); it != j.end() && !it->is_null()) node.default_value = *it;
  if (auto it = j.find("nullable"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      throw schema_error(key_path("nullable"),
                         fmt::format("expected a boolean, got {}", json_kind(*it)));
    node.nullable = it->get<bool>();
  }
  if (auto it = j.find("required"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      throw schema_error(key_path("required"),
                         fmt::format("expected a list, got {}", json_kind(*it)));
    for (const auto& r : *it) {
      if (!r.is_string())
        throw schema_error(key_path("required"),
                           fmt::format("expected a list of strings, found {}", json_kind(r)));
      node.required.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("properties"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      throw schema_error(key_path("properties"),
                         fmt::format("expected an object, got {}", json_kind(*it)));
    for (const auto& [key, value] : it->items())
      node.properties.emplace(key, build_node(value, key_path("properties") + "." + key));
  }
  return node;
}

// Whether an object property without a default still gets the empty object as its default: one of
// its properties (or, for object properties without a default, theirs, recursively) has a default
// or is required.
bool needs_default(const SchemaNode& prop) {
  for (const auto& [key, sub] : prop.properties) {
    if (sub.type != "object") {
      if (sub.default_value || prop.is_required(key)) return true;
    } else if (!sub.default_value && !sub.properties.empty() && needs_default(sub)) {
      return true;
    }
  }
  return false;
}

// Completes `value` in place, in two passes: the first adds missing entries, the second descends
// into the entries. Values that are not objects, lists included, are left alone, which also ends
// the recursion.
void apply_defaults(json& value, const SchemaNode& schema) {
  if (!value.is_object()) return;
  for (const auto& [key, prop] : schema.properties) {
    json def;
    // The property's own default comes first. Otherwise an empty object is used, even for a
    // required leaf such as a string, where it serves as a placeholder that is later printed as
    // the bare key.
    if (prop.default_value) {
      def = *prop.default_value;
    } else if (needs_default(prop) || schema.is_required(key)) {
      def = json::object();
    } else {
      continue;
    }
    auto it = value.find(key);
    // A value already there is kept, except a null that the schema does not allow: with defaults 2
    // and 3, {"j": null, "m": null} becomes j = 2, while a nullable m stays null.
    if (it == value.end() || (it->is_null() && !prop.nullable)) value[key] = def;
  }
  // Has to follow the loop above, so that an object just added as {} is filled as well. Entries
  // the schema does not know stay unchanged.
  for (auto& [key, entry] : value.items()) {
    auto prop = schema.properties.find(key);
    if (prop != schema.properties.end()) apply_defaults(entry, prop->second);
  }
}

}  // namespace

std::vector<DataValueProperty> PackageValuesSchemaParser::parse_properties() {
  // Starts afresh, so a second call does not return the rows twice.
  properties_.clear();
  path_.clear();
  walk(schema_, true);
  return properties_;
}

void PackageValuesSchemaParser::walk(const json& node, bool top) {
  auto props = node.is_object() ? node.find("properties") : node.end();
  bool has_properties = node.is_object() && props != node.end();
  if (has_properties || top) {
    if (!has_properties) throw unsupported_properties(nullptr);
    if (!props->is_object()) throw unsupported_properties(&*props);
    // An empty `properties` object falls through to the leaf row below; at the top level, where
    // path_ is empty, that row has an empty key.
    if (!props->empty()) {
      for (const auto& [key, value] : props->items()) {
        if (!value.is_object()) continue;
        path_.push_back(key);
        // A failing entry adds no rows; the rows it added before failing are dropped too.
        std::size_t before = properties_.size();
        // Errors are caught at the nearest enclosing entry: if bad.worse is malformed, its sibling
        // bad.ok keeps its row.
        try {
          walk(value, false);
        } catch (const base::Error&) {
          properties_.resize(before);
        }
        // Comes after the catch, so path_ is restored for the next sibling on failure too.
        path_.pop_back();
      }
      return;
    }
  }
  DataValueProperty row;
  row.key = base::join(path_, ".");
  row.type = string_or_empty(node, "type");
  row.description = string_or_empty(node, "description");
  // A default of null is stored as a JSON null, which is distinct from having no default.
  if (auto it = node.find("default"); it != node.end()) row.default_value = *it;
  properties_.push_back(std::move(row));
}

json load_schema_document(std::string_view bytes) {
  json doc;
  try {
    doc = yaml::parse(bytes);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Loading values schema: {}");
  }
  if (!doc.is_object())
    throw base::errorf("Loading values schema: expected an object, got {}", json_kind(doc));
  return doc;
}

std::optional<std::string> PackageSchema::default_values() const {
  // A document of nothing but white space counts as no schema and is not parsed.
  if (base::trim_space(bytes).empty()) return std::nullopt;
  json doc;
  try {
    doc = yaml::parse(bytes);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Decoding values schema: {}");
  }
  SchemaNode root = build_node(doc, "");
  if (root.properties.empty()) return std::nullopt;
  json values = json::object();
  apply_defaults(values, root);
  std::string text = yaml::emit(values, yaml::EmitOptions{.indent_sequences = true});
  // Without this, splitting would yield a last empty line and the text would end in a stray "# ".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out;
  // An empty mapping as a key's value is written as the key alone. Only that marker is changed: the
  // same characters inside a text value (a quoted scalar, or a line of a block scalar) are the
  // value's own.
  static const std::regex block_opener(R"((^|[ :-])[|>][-+0-9]*$)");
  std::size_t block_indent = std::string::npos;  // the opening line's, inside a block scalar
  for (const auto& line : base::split(text, "\n")) {
    std::string l = line;
    const std::size_t indent = l.find_first_not_of(' ');
    // A block scalar goes on over blank lines and over lines indented deeper than its opening
    // line; the first other line ends it.
    const bool in_block =
        block_indent != std::string::npos && (indent == std::string::npos || indent > block_indent);
    if (!in_block) {
      block_indent = std::string::npos;
      // Cuts the space and the braces but keeps the colon: "e: {}" becomes "e:". A root "{}" and a
      // list item "- {}" lack the colon and stay as they are.
      if (l.ends_with(": {}")) l.resize(l.size() - 3);
      // After "text: |" at indent 0, a line "  a: {}" has indent 2 and so is kept as part of the
      // text.
      if (std::regex_search(l, block_opener)) block_indent = indent;
    }
    out += "# " + l + "\n";
  }
  return out;
}

}  // namespace trisk::cmd::package::available
