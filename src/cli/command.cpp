#include "cli/command.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "cli/completion.h"

namespace cli {

namespace {

constexpr size_t kMinNamePadding = 11;
constexpr size_t kMinCommandPathPadding = 11;

// Shared by all trees in the process and read by listed_commands on each call.
std::atomic<bool> g_sorting{true};

std::string rpad(std::string_view s, size_t width) {
  // Width counts code points, as templates pad runes.
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a code point and are not counted. "é" is two bytes but one
  // code point, so padding it to 3 adds two blanks.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++runes;
  }
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance over bytes, keeping only two rows of the table: `prev` holds the distances for one
// byte of `a` fewer than `cur`. "lst" and "list" are 1 apart.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into `prev`. With an empty `a` it is still the initial
  // row, which gives the length of `b`.
  return prev[b.size()];
}

// Whether a word names a flag that takes no value (so the next word is not its value). Unknown
// "help"/"h" count as boolean because every command gets the help flag.
bool takes_no_value_long(std::string_view name, const FlagSet& flags) {
  const Flag* f = flags.lookup(name);
  if (!f) return name == "help";
  return !f->no_opt_def_val.empty();
}
bool takes_no_value_short(std::string_view sh, const FlagSet& flags) {
  const Flag* f = flags.shorthand_lookup(sh);
  if (!f) return sh == "h";
  return !f->no_opt_def_val.empty();
}

// Positions of the words that are neither flags nor flag values, up to "--".
std::vector<size_t> non_flag_positions(const Args& args, const FlagSet& flags) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    // A flag that takes a value uses up the next word as well, hence the extra step.
    // "--name=value" carries its own value and is passed over by the final test for a leading
    // dash. An unknown flag is assumed to take a value.
    if (s.starts_with("--") && s.find('=') == std::string::npos) {
      if (!takes_no_value_long(std::string_view(s).substr(2), flags)) ++pos;
      continue;
    }
    // Only a single shorthand is looked up. A longer group such as "-abc" is skipped as one word,
    // and the word after it can still be a command.
    if (s.starts_with("-") && s.find('=') == std::string::npos && s.size() == 2) {
      if (!takes_no_value_short(std::string_view(s).substr(1), flags)) ++pos;
      continue;
    }
    if (!s.empty() && s[0] != '-') out.push_back(pos);
  }
  return out;
}

// The map is created on first use, so functions can be registered before this file's other state
// matters. It is shared and mutable: callers hold g_funcs_mutex while they use the reference.
std::map<std::string, TemplateFunc, std::less<>>& template_funcs() {
  static std::map<std::string, TemplateFunc, std::less<>> funcs = [] {
    std::map<std::string, TemplateFunc, std::less<>> m;
    m["rpad"] = [](const std::vector<TemplateValue>& a) -> TemplateValue {
      if (a.size() != 2 || !std::holds_alternative<std::string>(a[0]) ||
          !std::holds_alternative<std::int64_t>(a[1]))
        throw base::Error("rpad: wants a text and a width");
      // A negative width is raised to 0 first, since converting it to size_t would ask for an
      // enormous padding.
      return rpad(std::get<std::string>(a[0]),
                  static_cast<size_t>(std::max<std::int64_t>(0, std::get<std::int64_t>(a[1]))));
    };
    m["trimTrailingWhitespaces"] = [](const std::vector<TemplateValue>& a) -> TemplateValue {
      if (a.size() != 1 || !std::holds_alternative<std::string>(a[0]))
        throw base::Error("trimTrailingWhitespaces: wants one text");
      return std::string(base::trim_right_space(std::get<std::string>(a[0])));
    };
    return m;
  }();
  return funcs;
}
std::mutex g_funcs_mutex;

std::string value_text(const TemplateValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // The other alternatives are handled above, so a command pointer is what remains. A null one
  // prints as "<nil>".
  const Command* c = std::get<const Command*>(v);
  return c ? c->name() : "<nil>";
}

// ---- template evaluation ----

struct Token {
  enum Kind { kIdent, kDot, kField, kString, kInt, kBool, kPipe } kind;
  std::string text;
  // Filled for kInt tokens only; the other kinds leave it at 0.
  std::int64_t number = 0;
};

// NOLINTNEXTLINE(readability-function-cognitive-complexity): a lexer, one branch per token kind
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '|') {
      out.push_back({Token::kPipe, "|"});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // After a backslash, n and t become newline and tab, and any other character stands for
        // itself. That lets \" put a quote in the text without ending it.
        if (d == '\\' && i < s.size()) {
          char e = s[i++];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += d;
        }
      }
      if (!closed) throw base::Error("template: unterminated quoted string");
      out.push_back({Token::kString, std::move(text)});
    } else if (c == '`') {
      // A raw string has no escapes, so it runs to the next backquote whatever lies between.
      auto end = s.find('`', i + 1);
      if (end == std::string_view::npos) throw base::Error("template: unterminated raw string");
      out.push_back({Token::kString, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '.') {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // A dot without a name after it means the command itself, while ".UseLine" becomes a field
      // token with the text "UseLine".
      if (j == i + 1) {
        out.push_back({Token::kDot, "."});
      } else {
        out.push_back({Token::kField, std::string(s.substr(i + 1, j - i - 1))});
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      std::string text(s.substr(i, j - i));
      if (text == "-") throw base::Error("template: bad number");
      out.push_back({Token::kInt, text, std::stoll(text)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      std::string word(s.substr(i, j - i));
      if (word == "true" || word == "false") {
        out.push_back({Token::kBool, word});
      } else {
        out.push_back({Token::kIdent, std::move(word)});
      }
      i = j;
    } else {
      throw base::errorf("template: unexpected {} in action", base::quote(std::string(1, c)));
    }
  }
  return out;
}

TemplateValue operand(const Token& t, const Command& cmd) {
  switch (t.kind) {
    case Token::kDot:
      // The value points at the command being rendered rather than copying it, so it must not
      // outlive the rendering.
      return &cmd;
    case Token::kField:
      return cmd.template_field(t.text);
    case Token::kString:
      return t.text;
    case Token::kInt:
      return t.number;
    case Token::kBool:
      return t.text == "true";
    default:
      // Identifiers end up here too: a function name is accepted only at the start of a pipeline
      // stage, not as an argument.
      throw base::errorf("template: unexpected {}", t.text);
  }
}

// Evaluates the stages between pipes from left to right and appends each result as the last
// argument of the next function. `.NamePadding | rpad .Name` therefore calls rpad with the name
// first and the width second.
TemplateValue eval_action(std::string_view action, const Command& cmd) {
  auto tokens = tokenize(action);
  if (tokens.empty()) throw base::Error("template: missing value for command");
  std::optional<TemplateValue> prev;
  size_t i = 0;
  while (i < tokens.size()) {
    size_t j = i;
    while (j < tokens.size() && tokens[j].kind != Token::kPipe) ++j;
    if (j == i) throw base::Error("template: missing command in pipeline");
    if (tokens[i].kind == Token::kIdent) {
      TemplateFunc fn;
      {
        std::lock_guard lock(g_funcs_mutex);
        auto& funcs = template_funcs();
        auto it = funcs.find(tokens[i].text);
        if (it == funcs.end()) {
          throw base::errorf("template: function {} not defined", base::quote(tokens[i].text));
        }
        // The function is copied so that the lock is released before arguments are evaluated and
        // the call is made. The UsageString field can render another template, which takes the
        // same mutex again.
        fn = it->second;
      }
      std::vector<TemplateValue> args;
      for (size_t k = i + 1; k < j; ++k) args.push_back(operand(tokens[k], cmd));
      if (prev) args.push_back(*prev);
      prev = fn(args);
    } else {
      // A stage that is not a function must be one operand and come first, since it has no way to
      // take a piped value.
      if (j - i != 1 || prev) throw base::Error("template: can't give argument to non-function");
      prev = operand(tokens[i], cmd);
    }
    i = j + 1;
    // After a trailing pipe the loop would simply end and ".Name |" would pass as complete, so
    // that case is refused here.
    if (j < tokens.size() && i >= tokens.size())
      throw base::Error("template: missing command in pipeline");
  }
  // Set by now: the token list was not empty, and each stage either assigns `prev` or throws.
  return *prev;
}

}  // namespace

void add_template_func(std::string name, TemplateFunc fn) {
  std::lock_guard lock(g_funcs_mutex);
  // A name that is already registered, including a built-in one, is replaced.
  template_funcs()[std::move(name)] = std::move(fn);
}

// Copies literal text and replaces each action with the text of its value. A dash inside the
// braces trims the whitespace next to the action on that side.
std::string render_template(std::string_view text, const Command& cmd) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view literal = text.substr(i, open - i);
    size_t body = open + 2;
    // The dash trims only when whitespace follows it. "{{- .Name}}" strips the text before,
    // whereas "{{-3}}" is the number -3.
    if (body < text.size() && text[body] == '-' && body + 1 < text.size() &&
        std::isspace(static_cast<unsigned char>(text[body + 1]))) {
      out += std::string(base::trim_right_space(literal));
      ++body;
    } else {
      out += literal;
    }
    size_t close = text.find("}}", body);
    if (close == std::string_view::npos) throw base::Error("template: unclosed action");
    size_t body_end = close;
    bool trim_after = false;
    // The same rule at the closing end. The position test makes sure that the character before the
    // dash still belongs to this action.
    if (body_end > body && text[body_end - 1] == '-' && body_end - 1 > body &&
        std::isspace(static_cast<unsigned char>(text[body_end - 2]))) {
      trim_after = true;
      --body_end;
    }
    out += value_text(eval_action(text.substr(body, body_end - body), cmd));
    i = close + 2;
    if (trim_after) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    }
  }
  return out;
}

// ---- argument rules ----

ArgsRule no_args() {
  return [](const Command& cmd, const Args& args) {
    if (!args.empty()) {
      throw base::errorf("unknown command {} for {}", base::quote(args[0]),
                         base::quote(cmd.command_path()));
    }
  };
}
ArgsRule arbitrary_args() {
  return [](const Command&, const Args&) {};
}
ArgsRule exact_args(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) != n) {
      throw base::errorf("accepts {} arg(s), received {}", n, args.size());
    }
  };
}
ArgsRule maximum_n_args(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) > n) {
      throw base::errorf("accepts at most {} arg(s), received {}", n, args.size());
    }
  };
}
ArgsRule minimum_n_args(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) < n) {
      throw base::errorf("requires at least {} arg(s), only received {}", n, args.size());
    }
  };
}
ArgsRule range_args(int min, int max) {
  return [min, max](const Command&, const Args& args) {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      throw base::errorf("accepts between {} and {} arg(s), received {}", min, max, got);
    }
  };
}
ArgsRule only_valid_args() {
  return [](const Command& cmd, const Args& args) {
    // A command that lists no valid arguments is not restricted by this rule.
    if (cmd.valid_args.empty()) return;
    for (const auto& a : args) {
      bool ok = false;
      for (const auto& v : cmd.valid_args) {
        // "value\tdescription" entries count by their value.
        if (v.substr(0, v.find('\t')) == a) ok = true;
      }
      if (!ok) {
        throw base::errorf("invalid argument {} for {}", base::quote(a),
                           base::quote(cmd.command_path()));
      }
    }
  };
}
ArgsRule match_all(std::vector<ArgsRule> rules) {
  // The closure owns the rules. They run in the given order and the first one to throw decides the
  // error; an empty list accepts everything.
  return [rules = std::move(rules)](const Command& cmd, const Args& args) {
    for (const auto& r : rules) r(cmd, args);
  };
}

void set_command_sorting(bool enabled) { g_sorting = enabled; }

// ---- Command ----

Command::Command(std::string use_text) : use(std::move(use_text)) {}

Command::~Command() {
  for (auto& c : children_) {
    // Children are shared pointers and may outlive this command, so their link back is cleared. A
    // child that was since added to another parent points there, and that link has to stay.
    if (c->parent_ == this) c->parent_ = nullptr;
  }
}

Command& Command::add_command(CommandPtr child) {
  if (!child) throw base::Error("add_command: null command");
  if (child.get() == this) throw base::Error("command can't be a child of itself");
  child->parent_ = this;
  children_.push_back(std::move(child));
  // This refers to the command, not to the vector slot, so it stays valid when more children are
  // added.
  return *children_.back();
}

bool Command::remove_command(const Command& child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == &child) {
      // Cleared before the erase, which may drop the last owner and leave this pointer dangling.
      if (help_command_ == &child) help_command_ = nullptr;
      (*it)->parent_ = nullptr;
      // The erase invalidates the iterator and may destroy `child` itself, so the function returns
      // without touching either again.
      children_.erase(it);
      return true;
    }
  }
  return false;
}

Command& Command::add_lazy_command(LazyCommand entry) {
  // build_child depends on the factory, so an empty one is refused at registration rather than at
  // first use.
  if (!entry.make) throw base::Error("add_lazy_command: no factory");
  auto stand_in = make_command(std::move(entry.use));
  stand_in->aliases = std::move(entry.aliases);
  stand_in->short_help = std::move(entry.short_help);
  stand_in->annotations = std::move(entry.annotations);
  stand_in->hidden = entry.hidden;
  stand_in->make_ = std::move(entry.make);
  // Listed as runnable; it never runs, as walking to it builds it first.
  stand_in->run = [](Command& c, const Args&) {
    throw base::errorf("Internal: command '{}' was not built", c.command_path());
  };
  return add_command(std::move(stand_in));
}

Command* Command::build_child(size_t index) const {
  // Held by value because the slot it came from is overwritten below.
  CommandPtr stand_in = children_[index];
  CommandPtr built = stand_in->make_();
  if (!built) throw base::errorf("Internal: command '{}' was not built", stand_in->name());
  built->parent_ = const_cast<Command*>(this);
  // The built command takes over the same index before any hook runs, so hooks find it in its
  // place and loops by index keep their position.
  children_[index] = built;
  stand_in->parent_ = nullptr;
  replaced_.push_back(std::move(stand_in));
  // The decorations of the tree, the root's first.
  std::vector<const Command*> line;
  for (const Command* c = this; c; c = c->parent_) line.insert(line.begin(), c);
  for (const Command* c : line) {
    // Covers the built command and the built children that came with it. Lazy ones further down
    // get the hooks when their own turn comes.
    for (const auto& hook : c->build_hooks_) built->visit_built(hook);
  }
  return built.get();
}

void Command::build_children() const {
  // Goes by index because build_child replaces entries and a hook may add children, which could
  // invalidate iterators.
  for (size_t i = 0; i < children_.size(); ++i) {
    if (!children_[i]->built()) build_child(i);
  }
}

const std::vector<CommandPtr>& Command::children() const {
  build_children();
  return children_;
}

std::vector<Command*> Command::listed_commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  if (g_sorting) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Command* a, const Command* b) { return a->name() < b->name(); });
  }
  return out;
}

std::vector<Command*> Command::commands() const {
  build_children();
  return listed_commands();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}
const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command* Command::find_child(std::string_view word) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    const Command& c = *children_[i];
    if (c.name() != word && !c.has_alias(word)) continue;
    return c.built() ? children_[i].get() : build_child(i);
  }
  return nullptr;
}

std::string Command::suggestions_for(std::string_view word) const {
  std::vector<std::string> found;
  const std::string typed = lower_ascii(word);
  for (Command* c : listed_commands()) {
    if (!c->is_available_command()) continue;
    const std::string name = lower_ascii(c->name());
    // Two edits or a typed prefix are enough: "lst" is one edit from "list", and "rep" starts
    // "repository". Both sides are in lower case.
    bool suggest = levenshtein(typed, name) <= 2 || name.starts_with(typed);
    for (const auto& s : c->suggest_for) {
      if (lower_ascii(s) == typed) suggest = true;
    }
    if (suggest) found.push_back(c->name());
  }
  if (found.empty()) return "";
  // Starts with blank lines so that the caller can append it straight to an error message. With no
  // match the result is empty and the message stays as it is.
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : found) out += "\t" + s + "\n";
  return out;
}

namespace {
// `cmd` and `rest` are filled even when `error` is set, so a caller can tell how far the walk got.
struct FindResult {
  Command* cmd;
  Args rest;
  std::optional<base::Error> error;
};
}  // namespace

// The walk shared by Command::find, the help command and execute_c. It returns an error instead of
// throwing, which lets execute_c record the command it reached and lets help print a message of
// its own.
struct CommandAccess {
  static FindResult find(Command& start, const Args& args) {
    Command* c = &start;
    Args a = args;
    while (true) {
      // Recomputed at each level, because the flags known there decide which words are flag values
      // and which may name a child.
      FlagSet flags = c->all_flags();
      auto positions = non_flag_positions(a, flags);
      if (positions.empty()) break;
      // Refers into `a`, so it must not be used after the erase below.
      const std::string& next = a[positions[0]];
      Command* child = c->find_child(next);
      if (!child) break;
      // Removes just the matched word and leaves flags written before it in place. "--debug
      // package release x" ends at release with "--debug x" left over.
      a.erase(a.begin() + static_cast<long>(positions[0]));
      c = child;
    }
    FindResult r{c, a, std::nullopt};
    // Only a root without an argument rule treats a leftover word as an unknown command. Deeper
    // commands receive such words as arguments.
    if (!c->args && c->has_sub_commands() && !c->has_parent()) {
      auto positions = non_flag_positions(a, c->all_flags());
      if (!positions.empty()) {
        const std::string& word = a[positions[0]];
        r.error = base::errorf("unknown command {} for {}{}", base::quote(word),
                               base::quote(c->command_path()), c->suggestions_for(word));
      }
    }
    return r;
  }
};

std::pair<Command*, Args> Command::find(const Args& words) {
  auto r = CommandAccess::find(*this, words);
  if (r.error) throw *r.error;
  return {r.cmd, r.rest};
}

void Command::visit(const std::function<void(Command&)>& fn) {
  // The command comes before its children. Because children() is used below, this walk builds the
  // lazy commands it meets; visit_built leaves them alone.
  fn(*this);
  // Children may be added while visiting; walk a snapshot.
  auto snapshot = children();
  for (auto& c : snapshot) c->visit(fn);
}

void Command::visit_built(const std::function<void(Command&)>& fn) {
  fn(*this);
  auto snapshot = children_;
  for (auto& c : snapshot) {
    if (c->built()) c->visit_built(fn);
  }
}

void Command::for_each_command(std::function<void(Command&)> fn) {
  visit_built(fn);
  // Commands built so far have had the call above; the stored function is for those built later.
  // Whatever it captures must therefore live as long as the tree.
  build_hooks_.push_back(std::move(fn));
}

void Command::visit_parents(const std::function<void(Command&)>& fn) {
  for (Command* p = parent_; p; p = p->parent_) fn(*p);
}

CommandPtr Command::deep_copy() const {
  auto c = std::make_shared<Command>(use);
  c->short_help = short_help;
  c->long_help = long_help;
  c->example = example;
  c->aliases = aliases;
  c->suggest_for = suggest_for;
  c->hidden = hidden;
  c->deprecated = deprecated;
  c->annotations = annotations;
  c->args = args;
  c->valid_args = valid_args;
  c->valid_args_function = valid_args_function;
  c->persistent_pre_run = persistent_pre_run;
  c->pre_run = pre_run;
  c->run = run;
  c->post_run = post_run;
  c->persistent_post_run = persistent_post_run;
  c->silence_usage = silence_usage;
  c->silence_errors = silence_errors;
  c->disable_flags_in_use_line = disable_flags_in_use_line;
  c->disable_flag_parsing = disable_flag_parsing;
  c->disable_auto_gen_tag = disable_auto_gen_tag;
  c->resolve_flags_before_run = resolve_flags_before_run;
  c->completion_options = completion_options;
  c->flags_ = flags_;
  c->persistent_flags_ = persistent_flags_;
  c->flag_completions_ = flag_completions_;
  c->usage_func_ = usage_func_;
  c->help_func_ = help_func_;
  c->usage_template_ = usage_template_;
  c->help_template_ = help_template_;
  c->out_ = out_;
  c->err_ = err_;
  for (const auto& child : children()) {
    Command& copy = c->add_command(child->deep_copy());
    // The original's pointer belongs to another tree, so it is set anew to the copied child,
    // recognised by the use text that init_default_help_cmd gives it.
    if (child->use == "help [command]") c->help_command_ = &copy;
  }
  return c;
}

std::string Command::name() const {
  // The name is the first word of the use text: "get NAME" gives "get".
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::display_name() const {
  auto it = annotations.find(std::string(kCommandDisplayNameAnnotation));
  if (it != annotations.end()) return it->second;
  return name();
}

bool Command::has_alias(std::string_view s) const {
  return std::find(aliases.begin(), aliases.end(), s) != aliases.end();
}

std::string Command::name_and_aliases() const {
  std::string out = name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

std::string Command::command_path() const {
  // Recurses up to the root, which contributes its display name while the levels below use their
  // plain names.
  if (parent_) return parent_->command_path() + " " + name();
  return display_name();
}

std::string Command::use_line() const {
  std::string line = parent_ ? parent_->command_path() + " " + use : use;
  if (disable_flags_in_use_line) return line;
  // A use text that already mentions the flags is not given the suffix a second time.
  if (has_available_flags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

size_t Command::name_padding() const {
  size_t width = 0;
  if (parent_) {
    for (const auto& c : parent_->children_) width = std::max(width, c->name().size());
  }
  return std::max(width, kMinNamePadding);
}

size_t Command::command_path_padding() const {
  size_t width = 0;
  if (parent_) {
    for (const auto& c : parent_->children_) width = std::max(width, c->command_path().size());
  }
  return std::max(width, kMinCommandPathPadding);
}

bool Command::is_available_command() const {
  if (!deprecated.empty() || hidden) return false;
  // The help command alone must not make its parent look like a group with usable subcommands.
  // Listings that want it add it back explicitly.
  if (parent_ && parent_->help_command_ == this) return false;
  // A group that does not run is available as soon as one command below it is.
  return runnable() || has_available_sub_commands();
}

bool Command::is_additional_help_topic_command() const {
  if (runnable() || !deprecated.empty() || hidden) return false;
  // A command that can't run is a help topic only if all its children are topics too; one without
  // children qualifies at once.
  for (const auto& c : children_) {
    if (!c->is_additional_help_topic_command()) return false;
  }
  return true;
}

bool Command::has_available_sub_commands() const {
  for (const auto& c : children_) {
    if (c->is_available_command()) return true;
  }
  return false;
}

bool Command::has_help_sub_commands() const {
  for (const auto& c : children_) {
    if (c->is_additional_help_topic_command()) return true;
  }
  return false;
}

// ---- flags ----

FlagSet Command::local_flags() const {
  FlagSet out;
  // The command's own flags go in first here and in all_flags, which then adds the persistent
  // flags of the parents from the nearest outwards. flag() searches in the same order.
  out.add_flag_set(flags_);
  out.add_flag_set(persistent_flags_);
  return out;
}

FlagSet Command::inherited_flags() const {
  FlagSet parents;
  for (const Command* p = parent_; p; p = p->parent_) parents.add_flag_set(p->persistent_flags_);
  FlagSet out;
  for (Flag* f : parents.in_order()) {
    // A flag defined on the command hides an inherited one of the same name, so it is left out
    // here and not shown again as global.
    if (flags_.lookup(f->name) || persistent_flags_.lookup(f->name)) continue;
    FlagSet one;
    one.add_flag(parents.lookup_ptr(f->name));
    out.add_flag_set(one);
  }
  return out;
}

FlagSet Command::all_flags() const {
  FlagSet out;
  out.add_flag_set(flags_);
  out.add_flag_set(persistent_flags_);
  for (const Command* p = parent_; p; p = p->parent_) out.add_flag_set(p->persistent_flags_);
  return out;
}

bool Command::has_available_flags() const { return all_flags().has_available_flags(); }
bool Command::has_available_local_flags() const { return local_flags().has_available_flags(); }
bool Command::has_available_inherited_flags() const {
  return inherited_flags().has_available_flags();
}

// The nearest definition wins. Parents contribute only their persistent flags, never those local
// to them; null means that the name is unknown here.
Flag* Command::flag(std::string_view name) const {
  if (Flag* f = flags_.lookup(name)) return f;
  if (Flag* f = persistent_flags_.lookup(name)) return f;
  for (const Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->persistent_flags_.lookup(name)) return f;
  }
  return nullptr;
}

bool Command::flag_changed(std::string_view name) const {
  const Flag* f = flag(name);
  return f && f->changed;
}

void Command::mark_flag_required(std::string_view name) {
  Flag* f = flag(name);
  if (!f) throw base::errorf("no such flag -{}", name);
  // For an inherited flag this marks the parent's own flag object, so it becomes required for the
  // other commands that inherit it too.
  f->annotations[std::string(kRequiredFlagAnnotation)] = {"true"};
}

void Command::register_flag_completion(std::string name, CompletionFunc fn) {
  if (!flag(name)) throw base::errorf("flag '{}' does not exist", name);
  // Stored on this command, not on the one that defines the flag. flag_completion searches from
  // the current command upwards, so the function also serves the commands below this one.
  flag_completions_[std::move(name)] = std::move(fn);
}

const CompletionFunc* Command::flag_completion(std::string_view name) const {
  for (const Command* c = this; c; c = c->parent_) {
    auto it = c->flag_completions_.find(name);
    if (it != c->flag_completions_.end()) return &it->second;
  }
  return nullptr;
}

void Command::init_default_help_flag() {
  // Makes repeated calls harmless and lets a command's own "help" flag take precedence.
  if (flag("help")) return;
  std::string usage = "help for ";
  std::string n = display_name();
  usage += n.empty() ? "this command" : n;
  FlagSet all = all_flags();
  // The shorthand is dropped when "h" is already taken. The annotation marks the built-in flag, so
  // execute_command does not mistake a command's own "help" flag for a help request.
  flags_.bool_flag("help", all.shorthand_lookup("h") ? "" : "h", false, usage)
      .annotations["cli.help-flag"] = {"true"};
}

void Command::init_default_help_cmd() {
  if (!has_sub_commands()) return;
  if (help_command_) {
    // A remembered help command counts only while it is among the children; otherwise one is
    // looked up or created afresh.
    bool attached = false;
    for (const auto& c : children_) attached = attached || c.get() == help_command_;
    if (attached) return;
  }
  // An existing child called "help" is adopted instead of being shadowed by a second one.
  if (Command* existing = find_child("help")) {
    help_command_ = existing;
    return;
  }
  auto help = make_command("help [command]");
  help->short_help = "Help about any command";
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    display_name() + " help [path to command] for full details.";
  help->valid_args_function = [](Command& c, const Args& words, std::string_view to_complete) {
    Completions out;
    out.directive = kCompNoFileComp;
    Command* target = &c.root();
    try {
      target = c.root().find(words).first;
    } catch (const base::Error&) {
      // The words before the cursor lead nowhere, so there is nothing to offer. The directive
      // still turns off file names.
      return out;
    }
    for (Command* sub : target->commands()) {
      // is_available_command excludes the help command, so it is let through separately.
      if (!sub->is_available_command() && sub != target->help_command()) continue;
      if (sub->name().starts_with(to_complete))
        out.values.push_back(sub->name() + "\t" + sub->short_help);
    }
    return out;
  };
  help->run = [](Command& c, const Args& topic_words) {
    // Uses the walk that does not throw, so an unknown topic is reported here with the root's
    // usage. The command then returns normally and the run does not count as failed.
    auto r = CommandAccess::find(c.root(), topic_words);
    if (r.error || !r.cmd) {
      std::string topics = "[";
      for (size_t i = 0; i < topic_words.size(); ++i)
        topics += (i ? " `" : "`") + topic_words[i] + "`";
      topics += "]";
      c.err() << "Unknown help topic " << topics << "\n";
      c.err() << c.root().usage_string();
      return;
    }
    r.cmd->init_default_help_flag();
    c.out() << r.cmd->help_string();
  };
  help_command_ = &add_command(std::move(help));
}

void Command::resolve_flags() {
  std::optional<base::Error> last;
  FlagSet all = all_flags();
  for (Flag* f : all.sorted()) {
    if (!f->value || !f->value->resolvable()) continue;
    try {
      f->value->resolve();
    } catch (const base::Error& e) {
      // Goes on after a failure so that every resolvable flag gets its turn; the last error is
      // thrown at the end.
      last = e;
    }
  }
  if (last) throw *last;
}

void Command::validate_required_flags() const {
  std::vector<std::string> missing;
  FlagSet all = all_flags();
  for (Flag* f : all.sorted()) {
    auto it = f->annotations.find(std::string(kRequiredFlagAnnotation));
    if (it != f->annotations.end() && !it->second.empty() && it->second[0] == "true" &&
        !f->changed) {
      missing.push_back(f->name);
    }
  }
  if (!missing.empty()) {
    // The separator closes one quote and opens the next, so two missing flags read as "a", "b"
    // inside the outer quotes.
    throw base::errorf("required flag(s) \"{}\" not set", base::join(missing, "\", \""));
  }
}

// ---- help and usage ----

std::string Command::default_usage() const {
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + use_line();
  if (has_available_sub_commands()) out += "\n  " + command_path() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + name_and_aliases();
  if (has_example()) out += "\n\nExamples:\n" + example;
  if (has_available_sub_commands()) {
    out += "\n\nAvailable Commands:";
    for (Command* c : listed_commands()) {
      // The help command does not count as available, so it is named here to appear in the list.
      if (c->is_available_command() || c == help_command_) {
        out += "\n  " + rpad(c->name(), c->name_padding()) + " " + c->short_help;
      }
    }
  }
  if (has_available_local_flags()) {
    // Sections begin with their own blank line, so trailing newlines of the flag text are cut to
    // keep the spacing even.
    out += "\n\nFlags:\n" + std::string(base::trim_right_space(local_flags().flag_usages()));
  }
  if (has_available_inherited_flags()) {
    out += "\n\nGlobal Flags:\n" +
           std::string(base::trim_right_space(inherited_flags().flag_usages()));
  }
  if (has_help_sub_commands()) {
    out += "\n\nAdditional help topics:";
    for (Command* c : listed_commands()) {
      if (c->is_additional_help_topic_command()) {
        out += "\n  " + rpad(c->command_path(), c->command_path_padding()) + " " + c->short_help;
      }
    }
  }
  if (has_available_sub_commands()) {
    out +=
        "\n\nUse \"" + command_path() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::usage_string() {
  // The flag has to exist before rendering, or the usage would not mention it.
  init_default_help_flag();
  // The nearest command with a usage function or template decides, and on the same command the
  // function comes first. Either way the text is made for this command, not for the one that
  // supplied it.
  for (Command* c = this; c; c = c->parent_) {
    if (c->usage_func_) return c->usage_func_(*this);
    if (c->usage_template_) return render_template(*c->usage_template_, *this);
  }
  return default_usage();
}

std::string Command::help_string() {
  init_default_help_flag();
  // Same search as in usage_string. The built-in text below applies only when no command up to the
  // root has its own.
  for (Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_(*this);
    if (c->help_template_) return render_template(*c->help_template_, *this);
  }
  std::string out;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out = std::string(base::trim_right_space(text)) + "\n\n";
  // A group that does not run still shows its usage, since that lists the subcommands.
  if (runnable() || has_sub_commands()) out += usage_string();
  return out;
}

TemplateValue Command::template_field(std::string_view field) const {
  if (field == "Name") return name();
  if (field == "Use") return use;
  if (field == "Short") return short_help;
  if (field == "Long") return long_help;
  if (field == "Example") return example;
  if (field == "UseLine") return use_line();
  if (field == "CommandPath") return command_path();
  if (field == "DisplayName") return display_name();
  if (field == "NameAndAliases") return name_and_aliases();
  // Converted because rpad accepts a width only as a signed 64-bit number.
  if (field == "NamePadding") return static_cast<std::int64_t>(name_padding());
  if (field == "CommandPathPadding") return static_cast<std::int64_t>(command_path_padding());
  if (field == "Runnable") return runnable();
  if (field == "HasSubCommands") return has_sub_commands();
  if (field == "HasAvailableSubCommands") return has_available_sub_commands();
  if (field == "HasExample") return has_example();
  if (field == "LocalFlags") return local_flags().flag_usages();
  if (field == "InheritedFlags") return inherited_flags().flag_usages();
  // The cast is needed because usage_string may add the help flag. This field belongs in help
  // templates; in a usage template it would call itself without end.
  if (field == "UsageString") return const_cast<Command*>(this)->usage_string();
  throw base::errorf("template: can't evaluate field {}", field);
}

// ---- streams ----

std::ostream& Command::out() const {
  // The nearest command with a stream of its own wins. execute sets the root's, which makes it the
  // default for the whole tree.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

// ---- running ----

namespace {

// Finds one command only, so a persistent hook on a child replaces the one on its parent instead
// of running along with it.
Command* nearest_with(Command* c, Hook Command::*hook) {
  for (; c; c = c->parent()) {
    if (c->*hook) return c;
  }
  return nullptr;
}

}  // namespace

// Returns false when the answer should be help: it was asked for, or the command does not run.
// Failures leave as exceptions, and true means that the body and its hooks have finished.
bool Command::execute_command(const Args& words) {
  if (!deprecated.empty()) {
    err() << "Command " << base::quote(name()) << " is deprecated, " << deprecated << "\n";
  }
  Args positional;
  if (disable_flag_parsing) {
    // All words go through untouched, "--help" included, so such a command has to deal with it
    // itself.
    positional = words;
  } else {
    init_default_help_flag();
    FlagSet all = all_flags();
    // A help request of an earlier run in the same process does not carry over.
    if (Flag* help = all.lookup("help"); help && help->has_annotation("cli.help-flag")) {
      help->value->set("false");
      help->changed = false;
    }
    std::vector<std::string> warnings;
    try {
      positional = all.parse(words, &args_len_at_dash_, &warnings);
    } catch (const HelpRequested&) {
      return false;
    }
    for (const auto& w : warnings) err() << w << "\n";
    if (Flag* help = all.lookup("help");
        help && help->has_annotation("cli.help-flag") && help->value->string() == "true") {
      return false;
    }
  }
  // Comes before the argument rule, so a group called with odd arguments still answers with help.
  if (!runnable()) return false;
  if (args) {
    args(*this, positional);
  }
  // Values are resolved before any hook runs, so hooks already see the final ones.
  if (root().resolve_flags_before_run && name() != kCompleteCmdName) resolve_flags();
  // Completion requests run no persistent hooks: asking for candidates has no side effects.
  const bool completing = name() == kCompleteCmdName;
  if (Command* c = completing ? nullptr : nearest_with(this, &Command::persistent_pre_run)) {
    c->persistent_pre_run(*this, positional);
  }
  if (pre_run) pre_run(*this, positional);
  // Checked after the pre-run hooks, so a hook can still satisfy a requirement by setting the flag
  // and marking it changed.
  validate_required_flags();
  run(*this, positional);
  // Post hooks are reached only when the body returns; an exception skips them and goes straight
  // to execute.
  if (post_run) post_run(*this, positional);
  if (Command* c = completing ? nullptr : nearest_with(this, &Command::persistent_post_run)) {
    c->persistent_post_run(*this, positional);
  }
  return true;
}

void Command::init_default_completion_cmd() {
  if (!has_sub_commands() || completion_options.disable_default_cmd) return;
  // A completion command supplied by the program is kept, and the default one is not added.
  if (find_child("completion")) return;
  const CompletionOptions& o = completion_options;
  // Program name and command line fall back to the command's own name when they are not
  // configured.
  add_command(new_completion_cmd(o.program_name.empty() ? name() : o.program_name,
                                 o.command_line.empty() ? name() : o.command_line,
                                 o.hidden_default_cmd, o.disable_descriptions));
}

namespace {

CommandPtr make_complete_command() {
  auto c = make_command(std::string(kCompleteCmdName) + " [command-line]");
  c->aliases = {std::string(kCompleteNoDescCmdName)};
  c->short_help = "Request shell completion choices for the specified command-line";
  c->hidden = true;
  // The words belong to the command line being completed, so their flags must not be parsed as
  // flags of this command.
  c->disable_flag_parsing = true;
  // There has to be at least the word under completion, which may be empty.
  c->args = minimum_n_args(1);
  return c;
}

}  // namespace

Command& Command::execute_c(const Args& argv) {
  Command& r = root();
  // State such as the completion entry and the last failure is kept on the root, so running from
  // any command restarts there.
  if (&r != this) return r.execute_c(argv);
  // Both calls may be repeated on later runs, since they look for an existing command before
  // adding one.
  init_default_help_cmd();
  init_default_completion_cmd();
  // The dynamic completion entry exists only while it is being called, so it never shows up in
  // listings or in the name padding.
  complete_cmd_.reset();
  if (!argv.empty() && (argv[0] == kCompleteCmdName || argv[0] == kCompleteNoDescCmdName)) {
    complete_cmd_ = make_complete_command();
    const bool descriptions =
        argv[0] == kCompleteCmdName && !completion_options.disable_descriptions;
    complete_cmd_->run = [descriptions](Command& c, const Args& words) {
      Completions comps = complete(c.root(), words, descriptions);
      for (const auto& v : comps.values) {
        // Without descriptions the candidate is cut at the tab: "main\tThe main repository"
        // becomes "main".
        c.out() << (descriptions ? v : v.substr(0, v.find('\t'))) << "\n";
      }
      // The directive goes last, on a line with a leading colon that sets it apart from the
      // candidates.
      c.out() << ":" << comps.directive << "\n";
    };
    add_command(complete_cmd_);
  }
  // Detached again afterwards; the root keeps it alive for the caller and the error report.
  struct Cleanup {
    Command* self;
    Command* cmd;
    ~Cleanup() {
      // Runs on exceptions as well. complete_cmd_ still holds the command then, so last_failed_
      // stays valid for report_failure.
      if (cmd) self->remove_command(*cmd);
    }
  } cleanup{this, complete_cmd_.get()};

  auto found = CommandAccess::find(*this, argv);
  // Recorded before anything can throw from the run, so report_failure can print the usage of the
  // right command.
  last_failed_ = found.cmd;
  if (found.error) {
    last_find_error_ = true;
    throw *found.error;
  }
  last_find_error_ = false;
  // The help asked for (or the help of a command that does not run) is an answer, not a failure.
  if (!found.cmd->execute_command(found.rest)) found.cmd->out() << found.cmd->help_string();
  return *found.cmd;
}

int Command::execute(const Args& argv, std::ostream& out, std::ostream& err) {
  // The root is taken once: a command may re-parent the tree while it runs (documentation).
  Command& r = root();
  // The root keeps these pointers after the call, so the streams must outlive later use of the
  // tree's output.
  r.set_out(&out);
  r.set_err(&err);
  try {
    r.execute_c(argv);
    return 0;
  } catch (const base::Error& e) {
    r.report_failure(e.message());
  } catch (const std::exception& e) {
    r.report_failure(e.what());
  }
  return 1;
}

// Prints according to where the run failed: completion gets one error line, a failed lookup adds a
// hint about --help, and other failures are followed by the usage text.
void Command::report_failure(const std::string& message) {
  Command* cmd = last_failed_ ? last_failed_ : this;
  if (complete_cmd_ && cmd == complete_cmd_.get()) {
    // The completion entry has been detached by now, so its own lookup would no longer reach the
    // root's stream. The root's is used directly.
    if (!silence_errors) err() << "Error: " << message << "\n";
    return;
  }
  if (last_find_error_) {
    if (!cmd->silence_errors) {
      cmd->err() << "Error: " << message << "\n";
      cmd->err() << "Run '" << cmd->command_path() << " --help' for usage.\n";
    }
    return;
  }
  // Either the failing command or the root can silence the message, and usage is governed
  // separately in the same way.
  if (!cmd->silence_errors && !silence_errors) cmd->err() << "Error: " << message << "\n";
  if (!cmd->silence_usage && !silence_usage) {
    std::string usage;
    try {
      // Rendered completely before printing, so a failing template leaves no partial usage on the
      // stream.
      usage = cmd->usage_string();
    } catch (const std::exception& e) {
      // A broken usage template must not hide the original error.
      cmd->err() << "Error: " << e.what() << "\n";
      return;
    }
    cmd->err() << usage << "\n";
  }
}

}  // namespace cli
