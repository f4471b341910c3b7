/*
 * Turns server text into JSON in two passes: a flat scan bounds the nesting, and the parser then
 * builds the document. The expect functions check the shape of a value already parsed, using
 * json_type_name for what came. The kind text functions look a resource up in the kinds table to
 * say what was wanted.
 */
#include "kube/decode.h"

#include <fmt/format.h>

#include "base/error.h"
#include "kinds/kinds.h"

namespace kube {

// Counts open brackets without recursion, so the scan's own stack use does not grow with the
// input. "[{" reaches depth 2, and "[][]" never passes 1.
void check_json_depth(std::string_view text) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skips the string: a backslash takes the next byte with it.
      while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
      ++p;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) {
        throw base::errorf("JSON nested deeper than {} levels", kMaxJsonDepth);
      }
    } else if (c == '}' || c == ']') {
      // Mismatched or surplus closers are not noticed here and can take depth below zero; the
      // parser rejects such text.
      --depth;
    }
  }
}

Json parse_json(std::string_view text) {
  check_json_depth(text);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Rethrown as base::Error, so callers have one type to catch for both depth and syntax
    // failures.
    throw base::Error(e.what());
  }
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

namespace {

const kinds::Kind* find_kind(const GroupVersionResource& gvr) {
  for (const kinds::Kind& k : kinds::kAll) {
    if (k.group == gvr.group && k.version == gvr.version && k.resource == gvr.resource) return &k;
  }
  return nullptr;
}

// Goes by the first letter's spelling and knows capitals only: "App" gives "an App", while "app"
// would give "a app".
std::string with_article(std::string_view word) {
  const bool vowel = !word.empty() && std::string_view("AEIOU").find(word[0]) != std::string::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", word);
}

}  // namespace

std::string object_kind_text(const GroupVersionResource& gvr) {
  const kinds::Kind* k = find_kind(gvr);
  return k != nullptr ? with_article(k->kind) : "an object";
}

std::string list_kind_text(const GroupVersionResource& gvr) {
  const kinds::Kind* k = find_kind(gvr);
  return k != nullptr ? with_article(k->list_kind) : "a list";
}

void expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) throw base::errorf("expected {}, got {}", what, json_type_name(value));
}

void expect_list_item(const Json& item, std::size_t index) {
  if (!item.is_object()) {
    throw base::errorf("items[{}]: expected an object, got {}", index, json_type_name(item));
  }
}

}  // namespace kube
