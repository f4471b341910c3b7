#pragma once
// YAML for the project's documents: YAML text to JSON (one document or a whole stream), JSON to
// YAML in the Kubernetes style, and splitting a multi-document stream at its "---" lines. The node
// tree that keeps tags, positions and comments is in yaml/node.h.
//
// Reading follows YAML 1.2 with the core schema for plain scalars. Anchors and aliases are resolved
// (with an expansion budget, so a document of exponentially nested aliases is refused), the merge
// key "<<" is honoured, nesting deeper than `max_depth` is refused, and a key defined twice in one
// mapping is an error. Scalar keys that are not strings become their text (1, true, null, 0x10 ->
// "16"); a mapping or sequence as a key is an error. Every failure is a base::Error whose text
// starts with "yaml: line L, column C: " (1-based) when it has a position. Texts from 256 KiB on
// are parsed on a second thread, ahead of the JSON builder; it ends before the call returns.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace yaml {

// Deepest nesting of sequences and mappings accepted by the readers.
inline constexpr int max_depth = 1000;

// One document as JSON. An empty document (or empty text) gives null; more than one document is an
// error (use parse_all).
nlohmann::json parse(std::string_view text);

// Every document of a stream, in order; an empty document gives null, empty text gives no
// documents.
std::vector<nlohmann::json> parse_all(std::string_view text);

struct ReadOptions {
  // Error texts may quote the document (a scalar, key, anchor or tag handle). Off for files that
  // may hold secrets (values and overlays): the texts then give the position and the kind of
  // fault only ("yaml: line 2, column 11: unknown anchor").
  bool echo_content = true;
};
std::vector<nlohmann::json> parse_all(std::string_view text, const ReadOptions& options);

namespace detail {
// parse_all with the parser on a thread of its own, ahead of the JSON builder, or not, whatever the
// text's size (parse_all chooses by the size); for tests of both ways.
std::vector<nlohmann::json> parse_all(std::string_view text, const ReadOptions& options,
                                      bool ahead);
}  // namespace detail

// The YAML form of a JSON value: block style, keys in the object's order, sequences under a key not
// indented, empty containers as {} and [], strings quoted only when plain style would read back as
// something else, literal blocks for multi-line strings. Ends with a line break.
// parse(emit(j)) == j for every value (NaN aside). Throws base::Error for strings that are not
// UTF-8.
std::string emit(const nlohmann::json& value);

struct EmitOptions {
  // Indent a sequence under a mapping key by two spaces ("key:\n  - a") instead of writing its
  // dashes at the key's column.
  bool indent_sequences = false;
};
std::string emit(const nlohmann::json& value, const EmitOptions& options);

// The documents of a stream split at lines that begin with "---" followed by nothing, blanks or a
// comment. Documents holding only blank lines and comments are skipped. The texts are returned as
// written (without the separator lines).
std::vector<std::string> split_documents(std::string_view stream);

}  // namespace yaml
