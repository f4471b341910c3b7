#pragma once
// Label and field selectors: parsing of the query texts ("app=web,tier in (a,b),!legacy",
// "metadata.name=web,spec.refName!=x") and matching against objects.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

struct LabelRequirement {
  enum class Op {
    kEquals,
    kNotEquals,
    kIn,
    kNotIn,
    kExists,
    kDoesNotExist,
    kGreaterThan,
    kLessThan
  };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  // Throws base::Error on malformed text. An empty text selects everything.
  static LabelSelector parse(std::string_view text);
  // Equality requirements for each pair.
  static LabelSelector from_map(const std::map<std::string, std::string>& labels);

  bool empty() const { return requirements_.empty(); }
  bool matches(const std::map<std::string, std::string>& labels) const;
  // Matches an object's metadata.labels.
  bool matches_object(const nlohmann::json& object) const;
  const std::vector<LabelRequirement>& requirements() const { return requirements_; }
  std::string to_string() const;

 private:
  std::vector<LabelRequirement> requirements_;
};

struct FieldRequirement {
  std::string field;     // "metadata.name"
  bool negated = false;  // "!="
  std::string value;
};

class FieldSelector {
 public:
  // "a=b,c==d,e!=f"; backslash escapes ",", "=" and "!" in values. Throws base::Error when
  // malformed.
  static FieldSelector parse(std::string_view text);
  static FieldSelector one_term(std::string field, std::string value);

  bool empty() const { return requirements_.empty(); }
  // `fields` maps field paths to values ("metadata.name" -> "web").
  bool matches(const std::map<std::string, std::string>& fields) const;
  // Looks each field up as a dotted path in the object; a missing field reads as "".
  bool matches_object(const nlohmann::json& object) const;
  const std::vector<FieldRequirement>& requirements() const { return requirements_; }
  std::string to_string() const;

 private:
  std::vector<FieldRequirement> requirements_;
};

}  // namespace kube
