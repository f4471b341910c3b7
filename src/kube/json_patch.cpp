/*
 * Applies JSON patches and merge patches to a copy of a document and returns the copy, so a patch
 * that throws halfway leaves the caller's document unchanged. `apply_patch` picks the kind.
 * `apply_json_patch` runs its operations in order, each seeing the results of those before it. Its
 * helpers split a pointer into tokens, walk to the container holding the last one, and read,
 * insert, replace or erase there; `fail` reports an operation that does not fit the document as a
 * 422.
 */
#include "kube/json_patch.h"

#include <fmt/format.h>

#include "kube/errors.h"

namespace kube {

namespace {

// Splits a JSON pointer into unescaped tokens; throws on a pointer not starting with "/".
std::vector<std::string> pointer_tokens(const std::string& pointer) {
  std::vector<std::string> tokens;
  // The empty pointer means the whole document and gives no tokens, while "/" gives one empty
  // token, the key "".
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') {
    // A patch fault is not about a stored object: no details naming one.
    throw api_error(
        kReasonInvalid, 422,
        fmt::format("JSON pointer \"{}\" is invalid: a path must start with \"/\"", pointer));
  }
  std::string token;
  // Runs one step past the end so that the last token is pushed by the same branch as the others:
  // "/a~1b/c" gives "a/b" and "c".
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(token);
      token.clear();
    } else if (pointer[i] == '~') {
      if (i + 1 < pointer.size() && pointer[i + 1] == '0') {
        token += '~';
      } else if (i + 1 < pointer.size() && pointer[i + 1] == '1') {
        token += '/';
      } else {
        throw new_bad_request(fmt::format("invalid JSON pointer escape in \"{}\"", pointer));
      }
      ++i;
    } else {
      token += pointer[i];
    }
  }
  return tokens;
}

// Accepts plain decimals within the array and leaves `index` alone when it returns false.
// `allow_end` also admits the place after the last element, written as its number or as "-". For
// size 3, "2" is accepted, "3" only with `allow_end`, and "02" is refused.
bool parse_index(const std::string& token, size_t size, bool allow_end, size_t& index) {
  if (allow_end && token == "-") {
    index = size;
    return true;
  }
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return false;
  size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
    // Giving up here keeps a long run of digits from overflowing `value`.
    if (value > size + 1) return false;
  }
  if (value > size || (!allow_end && value == size)) return false;
  index = value;
  return true;
}

[[noreturn]] void fail(std::string_view op, const std::string& path, std::string_view why) {
  throw api_error(kReasonInvalid, 422,
                  fmt::format("JSON patch \"{} {}\" is invalid: {}", op, path, why));
}

// The parent container of the pointer's last token.
nlohmann::json& parent_of(nlohmann::json& doc, const std::vector<std::string>& tokens,
                          std::string_view op, const std::string& path) {
  nlohmann::json* cur = &doc;
  // Stops one token short, so a single token returns `doc` itself. Callers deal with an empty
  // token list first, since they go on to use `tokens.back()`.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) fail(op, path, "doc is missing path");
      cur = &*it;
    } else if (cur->is_array()) {
      size_t index = 0;
      if (!parse_index(t, cur->size(), false, index)) fail(op, path, "doc is missing path");
      cur = &(*cur)[index];
    } else {
      fail(op, path, "doc is missing path");
    }
  }
  return *cur;
}

// Returns a copy, so `move` can remove the source and still hold its value.
nlohmann::json get_at(nlohmann::json& doc, const std::string& path, std::string_view op) {
  std::vector<std::string> tokens = pointer_tokens(path);
  if (tokens.empty()) return doc;
  nlohmann::json& parent = parent_of(doc, tokens, op, path);
  const std::string& last = tokens.back();
  if (parent.is_object()) {
    auto it = parent.find(last);
    if (it == parent.end()) fail(op, path, "doc is missing key");
    return *it;
  }
  if (parent.is_array()) {
    size_t index = 0;
    if (!parse_index(last, parent.size(), false, index)) fail(op, path, "index out of bounds");
    return parent[index];
  }
  fail(op, path, "doc is missing path");
}

void remove_at(nlohmann::json& doc, const std::string& path, std::string_view op) {
  std::vector<std::string> tokens = pointer_tokens(path);
  if (tokens.empty()) fail(op, path, "cannot remove the whole document");
  nlohmann::json& parent = parent_of(doc, tokens, op, path);
  const std::string& last = tokens.back();
  if (parent.is_object()) {
    // `erase` by key returns how many members it removed; 0 means the key was not there.
    if (parent.erase(last) == 0) fail(op, path, "doc is missing key");
    return;
  }
  if (parent.is_array()) {
    size_t index = 0;
    if (!parse_index(last, parent.size(), false, index)) fail(op, path, "index out of bounds");
    parent.erase(parent.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  fail(op, path, "doc is missing path");
}

// With `replace` the target must already exist. Without it, an object key is created or
// overwritten and an array element is inserted before the index: value 9 at "/1" turns [1,2] into
// [1,9,2], where a replace gives [1,9].
void add_at(nlohmann::json& doc, const std::string& path, nlohmann::json value, std::string_view op,
            bool replace) {
  std::vector<std::string> tokens = pointer_tokens(path);
  if (tokens.empty()) {
    doc = std::move(value);
    return;
  }
  nlohmann::json& parent = parent_of(doc, tokens, op, path);
  const std::string& last = tokens.back();
  if (parent.is_object()) {
    if (replace && !parent.contains(last)) fail(op, path, "doc is missing key");
    parent[last] = std::move(value);
    return;
  }
  if (parent.is_array()) {
    size_t index = 0;
    if (replace) {
      if (!parse_index(last, parent.size(), false, index)) fail(op, path, "index out of bounds");
      parent[index] = std::move(value);
    } else {
      if (!parse_index(last, parent.size(), true, index)) fail(op, path, "index out of bounds");
      parent.insert(parent.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    }
    return;
  }
  fail(op, path, "doc is missing path");
}

}  // namespace

nlohmann::json apply_json_patch(const nlohmann::json& document, const nlohmann::json& patch) {
  if (!patch.is_array()) throw new_bad_request("json patch must be a list of operations");
  nlohmann::json doc = document;
  for (const nlohmann::json& operation : patch) {
    if (!operation.is_object()) throw new_bad_request("json patch operation must be an object");
    // A missing "op" becomes "" and ends in the last branch below as an unexpected kind.
    std::string op = operation.value("op", "");
    auto path_it = operation.find("path");
    if (path_it == operation.end() || !path_it->is_string()) {
      throw new_bad_request(fmt::format("json patch operation \"{}\" has no path", op));
    }
    std::string path = path_it->get<std::string>();
    // Called only by the operations that need a value, so `remove` works without one. An explicit
    // null is a value; only an absent key fails.
    auto value_of = [&]() -> nlohmann::json {
      auto it = operation.find("value");
      if (it == operation.end()) fail(op, path, "missing value");
      return *it;
    };
    auto from_of = [&]() -> std::string {
      auto it = operation.find("from");
      if (it == operation.end() || !it->is_string()) fail(op, path, "missing from");
      return it->get<std::string>();
    };
    if (op == "add") {
      add_at(doc, path, value_of(), op, false);
    } else if (op == "remove") {
      remove_at(doc, path, op);
    } else if (op == "replace") {
      add_at(doc, path, value_of(), op, true);
    } else if (op == "move") {
      std::string from = from_of();
      // The added slash limits this to real descendants: "/a" to "/a/b" is refused, "/a" to "/ab"
      // is allowed.
      if (path.starts_with(from + "/")) fail(op, path, "cannot move a value into itself");
      nlohmann::json value = get_at(doc, from, op);
      // The source goes before the target is resolved, so target indexes count in the shortened
      // array: moving "/0" to "/2" in [1,2,3] passes through [2,3] and ends as [2,3,1].
      remove_at(doc, from, op);
      add_at(doc, path, std::move(value), op, false);
    } else if (op == "copy") {
      add_at(doc, path, get_at(doc, from_of(), op), op, false);
    } else if (op == "test") {
      if (get_at(doc, path, op) != value_of()) fail(op, path, "testing value failed");
    } else {
      throw new_bad_request(fmt::format("Unexpected kind: {}", op));
    }
  }
  return doc;
}

// Null in the patch removes a key, objects merge level by level and anything else replaces what
// was there: {"a":1,"b":2} patched with {"b":null,"c":3} gives {"a":1,"c":3}.
nlohmann::json apply_merge_patch(const nlohmann::json& document, const nlohmann::json& patch) {
  nlohmann::json doc = document;
  doc.merge_patch(patch);
  return doc;
}

nlohmann::json apply_patch(const nlohmann::json& document, PatchType type,
                           const nlohmann::json& patch) {
  // Every type other than `kJson` is handled as a merge patch.
  if (type == PatchType::kJson) return apply_json_patch(document, patch);
  return apply_merge_patch(document, patch);
}

}  // namespace kube
