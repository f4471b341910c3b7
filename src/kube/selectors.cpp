/*
 * Parses label and field selectors from text, matches them against string maps or JSON objects,
 * and writes them back as text. A label selector is read by a lexer that skips whitespace, one
 * requirement per round; a field selector is first split at unescaped commas, then each term at
 * its operator. Both end up as a list of requirements that must all hold, so an empty selector
 * matches everything. The matches_object methods only gather strings from the JSON and leave the
 * decision to matches. Text that does not parse is reported by throwing.
 */
#include "kube/selectors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "base/error.h"

namespace kube {

namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a plain char may
// hold for non-ASCII bytes. The slash is what sets keys apart from values.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
         c == '/';
}
bool is_value_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

class LabelLexer {
 public:
  // Keeps only a view, so the text must outlive the lexer.
  explicit LabelLexer(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Moves past the token only on a match, so a caller can try alternatives in turn. Where one
  // token begins another, the longer must be tried first.
  bool consume(std::string_view token) {
    skip_space();
    if (text_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // May return an empty string without failing; check_key refuses that, check_value lets it pass.
  std::string word(bool (*accept)(char)) {
    skip_space();
    size_t start = pos_;
    while (pos_ < text_.size() && accept(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  // A keyword ("in", "notin") followed by a non-word character.
  bool keyword(std::string_view kw) {
    skip_space();
    if (!text_.substr(pos_).starts_with(kw)) return false;
    size_t after = pos_ + kw.size();
    // Keeps a longer word from being taken for the keyword: "in(a)" and "in (a)" match, "inside"
    // does not.
    if (after < text_.size() && is_key_char(text_[after])) return false;
    pos_ = after;
    return true;
  }
  [[noreturn]] void fail(std::string_view why) const {
    throw base::errorf("unable to parse requirement: {} in label selector \"{}\"", why, text_);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A key has 1 to 316 characters and at most one slash, which may not stand at either end:
// "team/app" passes, "/app" and "a/b/c" do not.
void check_key(LabelLexer& lex, const std::string& key) {
  if (key.empty()) lex.fail("found '', expected: identifier");
  if (key.size() > 316 || key.front() == '/' || key.back() == '/' ||
      std::count(key.begin(), key.end(), '/') > 1) {
    lex.fail(fmt::format("invalid label key \"{}\"", key));
  }
}

// Only the length needs checking, since the lexer has already limited the characters. An empty
// value is allowed.
void check_value(LabelLexer& lex, const std::string& value) {
  if (value.size() > 63) lex.fail(fmt::format("invalid label value: \"{}\"", value));
}

std::string op_text(LabelRequirement::Op op) {
  switch (op) {
    case LabelRequirement::Op::kEquals:
      return "=";
    case LabelRequirement::Op::kNotEquals:
      return "!=";
    case LabelRequirement::Op::kIn:
      // The spaces are part of the syntax: without them the keyword would run into the key when
      // the text is parsed again.
      return " in ";
    case LabelRequirement::Op::kNotIn:
      return " notin ";
    case LabelRequirement::Op::kGreaterThan:
      return ">";
    case LabelRequirement::Op::kLessThan:
      return "<";
    default:
      return "";
  }
}

bool parse_long(const std::string& s, long long& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  // std::stoll alone would accept "12a" as 12, and also a leading space or plus sign, so every
  // character after an optional minus is checked first.
  for (size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  }
  try {
    out = std::stoll(s);
  } catch (...) {
    // Reached when the digits do not fit a long long; such a number counts as not parseable.
    return false;
  }
  return true;
}

}  // namespace

// The label-selector grammar, one branch per production (key, operator, value list).
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
LabelSelector LabelSelector::parse(std::string_view text) {
  LabelSelector selector;
  LabelLexer lex(text);
  if (lex.at_end()) return selector;
  while (true) {
    LabelRequirement req;
    if (lex.consume("!")) {
      req.key = lex.word(is_key_char);
      check_key(lex, req.key);
      req.op = LabelRequirement::Op::kDoesNotExist;
    } else {
      req.key = lex.word(is_key_char);
      check_key(lex, req.key);
      // "==" comes before "=": otherwise "a==b" would give an empty value and then fail at the
      // second "=".
      if (lex.consume("==") || lex.consume("=")) {
        req.op = LabelRequirement::Op::kEquals;
      } else if (lex.consume("!=")) {
        req.op = LabelRequirement::Op::kNotEquals;
      } else if (lex.consume(">")) {
        req.op = LabelRequirement::Op::kGreaterThan;
      } else if (lex.consume("<")) {
        req.op = LabelRequirement::Op::kLessThan;
      } else if (lex.keyword("notin")) {
        req.op = LabelRequirement::Op::kNotIn;
      } else if (lex.keyword("in")) {
        req.op = LabelRequirement::Op::kIn;
      } else {
        // A key with no operator after it. Stray text is caught by the comma check at the end of
        // the round: "a b" fails at 'b'.
        req.op = LabelRequirement::Op::kExists;
      }
      switch (req.op) {
        case LabelRequirement::Op::kEquals:
        case LabelRequirement::Op::kNotEquals: {
          // An empty value is legal: "a=" requires the label to be present and empty.
          std::string value = lex.word(is_value_char);
          check_value(lex, value);
          req.values.push_back(std::move(value));
          break;
        }
        case LabelRequirement::Op::kGreaterThan:
        case LabelRequirement::Op::kLessThan: {
          std::string value = lex.word(is_value_char);
          long long number = 0;
          // The number is only validated here; the requirement keeps the text, and matches parses
          // it again.
          if (!parse_long(value, number)) {
            lex.fail(fmt::format(
                "for 'Gt', 'Lt' operators, the value must be an integer, got \"{}\"", value));
          }
          req.values.push_back(std::move(value));
          break;
        }
        case LabelRequirement::Op::kIn:
        case LabelRequirement::Op::kNotIn: {
          if (!lex.consume("("))
            lex.fail("found '" + std::string(1, lex.peek()) + "', expected: '('");
          // "()" skips the loop and leaves the list empty, which is refused below. "(a,)" is
          // accepted and holds "a" and the empty string.
          if (!lex.consume(")")) {
            while (true) {
              std::string value = lex.word(is_value_char);
              check_value(lex, value);
              req.values.push_back(std::move(value));
              if (lex.consume(")")) break;
              if (!lex.consume(","))
                lex.fail("found '" + std::string(1, lex.peek()) + "', expected: ',' or ')'");
            }
          }
          if (req.values.empty())
            lex.fail("for 'in', 'notin' operators, values set can't be empty");
          // Sorted and without duplicates, "(b,a,b)" and "(a,b)" become the same requirement and
          // print alike.
          std::sort(req.values.begin(), req.values.end());
          req.values.erase(std::unique(req.values.begin(), req.values.end()), req.values.end());
          break;
        }
        default:
          break;
      }
    }
    selector.requirements_.push_back(std::move(req));
    if (lex.at_end()) break;
    if (!lex.consume(","))
      lex.fail("found '" + std::string(1, lex.peek()) + "', expected: ',' or end");
    // Without this check a trailing comma, as in "a,", would start another round with nothing to
    // read.
    if (lex.at_end()) lex.fail("found '', expected: identifier after ','");
  }
  return selector;
}

// Keys and values are taken as they are, without the checks that parse makes. The requirements
// follow the map's key order.
LabelSelector LabelSelector::from_map(const std::map<std::string, std::string>& labels) {
  LabelSelector selector;
  for (const auto& [key, value] : labels) {
    selector.requirements_.push_back({key, LabelRequirement::Op::kEquals, {value}});
  }
  return selector;
}

bool LabelSelector::matches(const std::map<std::string, std::string>& labels) const {
  for (const LabelRequirement& req : requirements_) {
    auto it = labels.find(req.key);
    bool has = it != labels.end();
    auto in_values = [&] {
      // False when the label is missing, so "a!=x" and "a notin (x)" hold for an object without
      // the label a.
      return has && std::find(req.values.begin(), req.values.end(), it->second) != req.values.end();
    };
    bool ok = true;
    switch (req.op) {
      case LabelRequirement::Op::kEquals:
      case LabelRequirement::Op::kIn:
        ok = in_values();
        break;
      case LabelRequirement::Op::kNotEquals:
      case LabelRequirement::Op::kNotIn:
        ok = !in_values();
        break;
      case LabelRequirement::Op::kExists:
        ok = has;
        break;
      case LabelRequirement::Op::kDoesNotExist:
        ok = !has;
        break;
      case LabelRequirement::Op::kGreaterThan:
      case LabelRequirement::Op::kLessThan: {
        long long have = 0;
        long long want = 0;
        // The presence test must come first, as it guards the iterator. A missing or non-numeric
        // label fails both comparisons. Numbers are compared, not text: "10" satisfies ">9".
        if (!has || !parse_long(it->second, have) || !parse_long(req.values.front(), want)) {
          ok = false;
        } else {
          ok = req.op == LabelRequirement::Op::kGreaterThan ? have > want : have < want;
        }
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool LabelSelector::matches_object(const nlohmann::json& object) const {
  std::map<std::string, std::string> labels;
  if (object.is_object()) {
    auto meta = object.find("metadata");
    if (meta != object.end() && meta->is_object()) {
      auto it = meta->find("labels");
      if (it != meta->end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
          // Labels that are not strings are left out and so count as missing. Without any metadata
          // the map stays empty, and "!a" still matches.
          if (value.is_string()) labels[key] = value.get<std::string>();
        }
      }
    }
  }
  return matches(labels);
}

std::string LabelSelector::to_string() const {
  std::vector<std::string> parts;
  for (const LabelRequirement& req : requirements_) {
    switch (req.op) {
      case LabelRequirement::Op::kExists:
        parts.push_back(req.key);
        break;
      case LabelRequirement::Op::kDoesNotExist:
        parts.push_back("!" + req.key);
        break;
      case LabelRequirement::Op::kIn:
      case LabelRequirement::Op::kNotIn:
        parts.push_back(req.key + op_text(req.op) + "(" +
                        fmt::format("{}", fmt::join(req.values, ",")) + ")");
        break;
      default:
        // Relies on these operators having a value, which both parse and from_map store.
        parts.push_back(req.key + op_text(req.op) + req.values.front());
        break;
    }
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

namespace {

// Splits at commas not preceded by a backslash (escapes are kept for the term parser).
std::vector<std::string> split_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // Copies the backslash and the character after it together, so an escaped comma does not end
    // the term. A backslash at the very end is ordinary text.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur += text[i];
      cur += text[++i];
    } else if (text[i] == ',') {
      terms.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next term.
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // The last term is added even when empty, so "a=b," yields an empty second term, which parse
  // refuses.
  terms.push_back(std::move(cur));
  return terms;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// Position of an unescaped operator in the term, or npos.
size_t find_op(std::string_view term, std::string_view op) {
  // Adding on the left avoids the unsigned wrap-around that a subtraction would cause when the
  // term is shorter than the operator.
  for (size_t i = 0; i + op.size() <= term.size(); ++i) {
    // Steps over the escaped character as well: in `a\=b=c` the operator found is the second "=",
    // at position 4.
    if (term[i] == '\\') {
      ++i;
      continue;
    }
    if (term.substr(i, op.size()) == op) return i;
  }
  return std::string_view::npos;
}

std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    // "!" is escaped too: a field "a!" would otherwise print as "a!=b" and be read back as a
    // negated requirement on "a".
    if (c == '\\' || c == ',' || c == '=' || c == '!') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

FieldSelector FieldSelector::parse(std::string_view text) {
  FieldSelector selector;
  if (text.empty()) return selector;
  for (const std::string& term : split_terms(text)) {
    FieldRequirement req;
    // "!=" and "==" are looked for before "=", which both contain; otherwise "a!=b" would become
    // the field "a!".
    size_t pos = find_op(term, "!=");
    size_t op_len = 2;
    if (pos != std::string::npos) {
      req.negated = true;
    } else if ((pos = find_op(term, "==")) != std::string::npos) {
      op_len = 2;
    } else if ((pos = find_op(term, "=")) != std::string::npos) {
      op_len = 1;
    } else {
      throw base::errorf("invalid selector: '{}'; can't understand '{}'", text, term);
    }
    req.field = unescape(term.substr(0, pos));
    req.value = unescape(term.substr(pos + op_len));
    // The field may not be empty but the value may: "=x" throws, while "x=" is accepted.
    if (req.field.empty()) {
      throw base::errorf("invalid selector: '{}'; can't understand '{}'", text, term);
    }
    selector.requirements_.push_back(std::move(req));
  }
  return selector;
}

// Takes both strings literally, so commas or operators in them need no escaping; to_string adds
// the escapes.
FieldSelector FieldSelector::one_term(std::string field, std::string value) {
  FieldSelector selector;
  selector.requirements_.push_back({std::move(field), false, std::move(value)});
  return selector;
}

bool FieldSelector::matches(const std::map<std::string, std::string>& fields) const {
  for (const FieldRequirement& req : requirements_) {
    auto it = fields.find(req.field);
    // A missing field counts as empty, so "a=" and "a!=x" both hold without it, unlike "a=" in a
    // label selector.
    std::string have = it == fields.end() ? "" : it->second;
    if ((have == req.value) == req.negated) return false;
  }
  return true;
}

bool FieldSelector::matches_object(const nlohmann::json& object) const {
  std::map<std::string, std::string> fields;
  for (const FieldRequirement& req : requirements_) {
    const nlohmann::json* cur = &object;
    // Splits the field at its dots and walks down one key per part: "metadata.name" looks up
    // "metadata", then "name". A key that itself contains a dot cannot be reached.
    for (const std::string& part : [&] {
           std::vector<std::string> parts;
           std::string p;
           for (char c : req.field) {
             if (c == '.') {
               parts.push_back(p);
               p.clear();
             } else {
               p += c;
             }
           }
           parts.push_back(p);
           return parts;
         }()) {
      // Only objects are entered, so a path through an array, a scalar or a missing key ends with
      // no value.
      if (cur == nullptr || !cur->is_object()) {
        cur = nullptr;
        break;
      }
      auto it = cur->find(part);
      cur = it == cur->end() ? nullptr : &*it;
    }
    std::string value;
    if (cur != nullptr) {
      if (cur->is_string()) {
        value = cur->get<std::string>();
      } else if (!cur->is_null()) {
        // Other values are compared by their JSON text: true as "true", 3 as "3". A null is left
        // as the empty string.
        value = cur->dump();
      }
    }
    fields[req.field] = value;
  }
  return matches(fields);
}

std::string FieldSelector::to_string() const {
  std::vector<std::string> parts;
  for (const FieldRequirement& req : requirements_) {
    // Both "a=b" and "a==b" come out as "a=b", since the requirement records only whether it is
    // negated.
    parts.push_back(escape_value(req.field) + (req.negated ? "!=" : "=") + escape_value(req.value));
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace kube
