/*
 * Walks a schema and a value side by side and collects every mismatch it understands as a path and
 * a phrase. At each node the type comes first, then `enum`, then the members or items, for which
 * Checker::check calls itself with a longer path. A value of the wrong type is not looked into, so
 * it gives one finding and not a cascade. Merging the documents of a values file is a separate
 * step that has to come before the check. Each call uses its own Checker, so calls share no
 * mutable state.
 */
#include "trisk/cmd/package/values_check/schema_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace trisk::cmd::package::values_check {
namespace {

using nlohmann::json;

// What a value is, in the words of the findings ("got a string"); never the value itself.
const char* kind_of(const json& v) {
  // The library keeps signed and unsigned integers apart, which means nothing to a user. A float
  // is "a number" even when whole: 2.0 where a string is wanted reads "got a number".
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a value of another kind";
  }
}

// The words of a schema type, or nullptr for a type this check does not know.
const char* type_words(std::string_view type) {
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "string") return "a string";
  if (type == "boolean") return "a boolean";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  if (type == "null") return "null";
  // allowed_types depends on this nullptr to discard types it cannot judge, which also keeps
  // expected_words from appending a null pointer. A new type needs a line both here and in
  // has_type.
  return nullptr;
}

// Counts a float without a fraction as an integer: 3.0 passes, 1.5 does not. The finiteness test
// is needed because infinity equals its own floor.
bool integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// "number" takes integers too, so `ratio: 2` meets a number schema. An unknown name matches
// nothing, but allowed_types has filtered those out before.
bool has_type(const json& v, std::string_view type) {
  if (type == "integer") return integral(v);
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return type == "null" && v.is_null();
}

// Only a real boolean true counts; a missing key or the string "true" leaves the flag unset.
bool flag(const json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

// The types a node allows: `type` as one name or a list of names, widened by
// `x-kubernetes-int-or-string`; empty when it says nothing this check understands (any value).
std::vector<std::string> allowed_types(const json& schema) {
  std::vector<std::string> types;
  // Takes precedence over whatever `type` says.
  if (flag(schema, "x-kubernetes-int-or-string")) return {"integer", "string"};
  auto it = schema.find("type");
  if (it == schema.end()) return types;
  if (it->is_string()) {
    types.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& t : *it) {
      // One entry that is not a string voids the whole list: [string, 3] allows any value.
      if (!t.is_string()) return {};
      types.push_back(t.get<std::string>());
    }
  }
  for (const auto& t : types) {
    // Dropping just the unknown name would refuse values that it may have been meant to admit, so
    // the whole node goes unchecked.
    if (!type_words(t)) return {};
  }
  return types;
}

// Joins with commas and a final "or": integer, string, null gives "an integer, a string or null".
// Each name must be known to type_words.
std::string expected_words(const std::vector<std::string>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += i + 1 == types.size() ? " or " : ", ";
    out += type_words(types[i]);
  }
  return out;
}

// The path of the whole document is empty, so a top-level key gets no leading dot.
std::string child_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

class Checker {
 public:
  std::vector<Finding> findings;

  void check(const json& schema, const json& value, const std::string& path) {
    // A malformed node, such as `b: 7` under `properties`, allows everything.
    if (!schema.is_object()) return;
    if (!check_type(schema, value, path)) return;
    if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
      // Library equality is deep for arrays and objects and compares numbers by value, so 1
      // matches an allowed 1.0.
      if (std::find(it->begin(), it->end(), value) == it->end()) {
        findings.push_back({path, "expected one of " + enum_words(*it) + ", got another value"});
      }
    }
    if (value.is_object()) check_object(schema, value, path);
    if (value.is_array()) {
      if (auto it = schema.find("items"); it != schema.end() && it->is_object()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          // Index and key combine as in "ports[0].name"; items of a top-level array start at
          // "[0]".
          check(*it, value[i], fmt::format("{}[{}]", path, i));
        }
      }
    }
  }

 private:
  // False when the value is not of a type the node allows (reported), or is an allowed null.
  bool check_type(const json& schema, const json& value, const std::string& path) {
    const std::vector<std::string> types = allowed_types(schema);
    if (value.is_null()) {
      // A null passes if the node names no usable type, is `nullable` or lists "null". Otherwise
      // it falls through and is reported like any wrong type.
      if (types.empty() || flag(schema, "nullable") ||
          std::find(types.begin(), types.end(), "null") != types.end()) {
        return false;
      }
    } else if (types.empty() || std::any_of(types.begin(), types.end(), [&](const std::string& t) {
                 return has_type(value, t);
               })) {
      return true;
    }
    // `types` cannot be empty here, as both branches above return in that case, so the message has
    // at least one type to name.
    findings.push_back(
        {path, fmt::format("expected {}, got {}", expected_words(types), kind_of(value))});
    return false;
  }

  void check_object(const json& schema, const json& value, const std::string& path) {
    // A named empty object lets `properties` bind by reference in both cases; a temporary in the
    // conditional would force a copy of the whole map.
    static const json kNone = json::object();
    auto props_it = schema.find("properties");
    const json& properties = props_it != schema.end() && props_it->is_object() ? *props_it : kNone;
    auto extra_it = schema.find("additionalProperties");
    // Once given, `additionalProperties` alone decides: false refuses unlisted keys even beside
    // the preserve flag, and true admits them even beside `properties`.
    const bool extra_given = extra_it != schema.end();
    // Unlisted keys are refused where the schema lists properties (unless it keeps unknown fields)
    // or says so with `additionalProperties: false`; an `additionalProperties` schema checks them.
    const bool refuse_unlisted =
        extra_given ? extra_it->is_boolean() && !extra_it->get<bool>()
                    : !properties.empty() && !flag(schema, "x-kubernetes-preserve-unknown-fields");
    // Iteration is in sorted key order, not file order, and so are the findings.
    for (const auto& [key, sub] : value.items()) {
      const std::string sub_path = child_path(path, key);
      // A listed key is held against its own schema only, never against the `additionalProperties`
      // one.
      if (auto p = properties.find(key); p != properties.end()) {
        check(*p, sub, sub_path);
      } else if (extra_given && extra_it->is_object()) {
        check(*extra_it, sub, sub_path);
      } else if (refuse_unlisted) {
        findings.push_back({sub_path, "not a key of the values schema"});
      }
    }
    auto req_it = schema.find("required");
    if (req_it == schema.end() || !req_it->is_array()) return;
    for (const auto& r : *req_it) {
      if (!r.is_string()) continue;
      const std::string key = r.get<std::string>();
      // Presence is enough: a key set to null was already judged by its type in the loop above.
      if (value.contains(key)) continue;
      auto p = properties.find(key);
      // A required key missing from `properties` has no default to fall back on and must be set.
      if (p != properties.end() && p->is_object() && p->contains("default")) continue;
      findings.push_back({child_path(path, key), "required, not set"});
    }
  }

  // The allowed values as the schema gives them (JSON text): they are the package's, not the
  // user's.
  static std::string enum_words(const json& allowed) {
    std::string out;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) out += ", ";
      out += allowed[i].dump();
    }
    return out;
  }
};

// Only two maps are merged; in any other pairing the later value wins whole. {a: {b: 1}} and {a:
// {c: 2}} give {a: {b: 1, c: 2}}, while a later list replaces an earlier one.
void merge_into(json& into, const json& from) {
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (const auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it == into.end()) {
      into[key] = value;
    } else {
      merge_into(*it, value);
    }
  }
}

}  // namespace

std::vector<Finding> check_values(const json& schema, const json& values) {
  Checker checker;
  checker.check(schema, values, "");
  // The move is explicit because a member of a local object is not moved implicitly on return.
  return std::move(checker.findings);
}

json merged_values(const std::vector<json>& documents) {
  json out = json::object();
  for (const auto& doc : documents) {
    // Without the skip, an empty document after a trailing `---` would replace all values with
    // null. A null inside a document does replace the earlier value.
    if (!doc.is_null()) merge_into(out, doc);
  }
  return out;
}

}  // namespace trisk::cmd::package::values_check
