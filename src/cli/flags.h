#pragma once
// Command-line flags: typed values (bool, int, 32-bit int, 32-bit float, string, string list,
// duration) and custom values behind `FlagValue`, the `Flag` record with its shorthand, hidden and
// deprecated switches, annotations and "changed" state, and `FlagSet`, which defines flags, parses
// argument lists (`--name=value`, `--name value`, `-n value`, `-nvalue`, `-n=value`, combined
// boolean shorthands, `--` ending the flags, flags between arguments) and renders the flag usage
// lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A flag's value. Custom kinds implement this; the built-in kinds below do too.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The type name shown in usage lines ("string", "strings", "int", "int32", "float32",
  // "duration", "bool", or a custom word).
  virtual std::string type() const = 0;
  // The text form; taken as the printed default when the flag is defined.
  virtual std::string string() const = 0;
  // Parses and stores `text`. Throws base::Error with the reason (for example
  // `strconv.ParseInt: parsing "abc": invalid syntax`); the parser adds the flag context.
  virtual void set(std::string_view text) = 0;
  // Values that need work after parsing (for example filling an empty value from the
  // environment) return true and do it in `resolve`, which throws base::Error on failure.
  virtual bool resolvable() const { return false; }
  virtual void resolve() {}
  // Whether this is a list kind whose flag may be repeated (completion keeps offering it).
  virtual bool is_list() const { return false; }
};

// Built-in kinds, bound to a variable owned elsewhere.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  std::string type() const override { return "bool"; }
  std::string string() const override;
  void set(std::string_view text) override;

 private:
  bool& target_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(std::int64_t& target) : target_(target) {}
  std::string type() const override { return "int"; }
  std::string string() const override;
  void set(std::string_view text) override;

 private:
  std::int64_t& target_;
};

class Int32Value : public FlagValue {
 public:
  explicit Int32Value(std::int32_t& target) : target_(target) {}
  std::string type() const override { return "int32"; }
  std::string string() const override;
  void set(std::string_view text) override;

 private:
  std::int32_t& target_;
};

class Float32Value : public FlagValue {
 public:
  explicit Float32Value(float& target) : target_(target) {}
  std::string type() const override { return "float32"; }
  std::string string() const override;
  void set(std::string_view text) override;

 private:
  float& target_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  std::string type() const override { return "string"; }
  std::string string() const override { return target_; }
  void set(std::string_view text) override { target_ = std::string(text); }

 private:
  std::string& target_;
};

// Comma-separated values (quoted fields allowed), repeatable; the first use replaces the default,
// later uses append. Text form "[a,b]".
class StringListValue : public FlagValue {
 public:
  explicit StringListValue(std::vector<std::string>& target) : target_(target) {}
  std::string type() const override { return "strings"; }
  std::string string() const override;
  void set(std::string_view text) override;
  bool is_list() const override { return true; }

 private:
  std::vector<std::string>& target_;
  bool changed_ = false;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds& target) : target_(target) {}
  std::string type() const override { return "duration"; }
  std::string string() const override;
  void set(std::string_view text) override;

 private:
  std::chrono::nanoseconds& target_;
};

// Text parsing with the conventional error texts (thrown as base::Error).
bool parse_bool(std::string_view text);  // strconv.ParseBool: parsing "x": invalid syntax
// Base prefixes 0x/0o/0b/0 and digit underscores accepted; `bits` is 32 or 64.
std::int64_t parse_int(std::string_view text, int bits);  // strconv.ParseInt: parsing ...
float parse_float32(std::string_view text);               // strconv.ParseFloat: parsing ...
// The CSV reading and writing of string lists.
std::vector<std::string> read_csv_line(std::string_view text);
std::string write_csv_line(const std::vector<std::string>& fields);

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string def_value;  // text form when defined
  // The value used when the flag is given without one ("true" for bools); empty means the flag
  // needs a value.
  std::string no_opt_def_val;
  bool changed = false;
  bool hidden = false;
  std::string deprecated;            // non-empty: hidden from usage, warning printed when used
  std::string shorthand_deprecated;  // non-empty: shorthand hidden, warning printed when used
  std::map<std::string, std::vector<std::string>> annotations;

  bool has_annotation(std::string_view key) const;
  // Whether the printed default is omitted (the kind's zero value).
  bool default_is_zero_value() const;
};

using FlagPtr = std::shared_ptr<Flag>;

// A set of flags. Flags are shared objects: the same flag appears in a command's own set, in its
// merged parsing set and in the inherited view of its children.
class FlagSet {
 public:
  FlagSet() = default;

  // Defines a flag. Throws base::Error when the name or the shorthand is already taken.
  Flag& add_flag(FlagPtr flag);
  Flag& add(std::shared_ptr<FlagValue> value, std::string name, std::string shorthand,
            std::string usage);

  // Typed definitions bound to a variable; the variable receives the default at once.
  Flag& bool_var(bool& target, std::string name, std::string shorthand, bool def,
                 std::string usage);
  Flag& int_var(std::int64_t& target, std::string name, std::string shorthand, std::int64_t def,
                std::string usage);
  Flag& int32_var(std::int32_t& target, std::string name, std::string shorthand, std::int32_t def,
                  std::string usage);
  Flag& float32_var(float& target, std::string name, std::string shorthand, float def,
                    std::string usage);
  Flag& string_var(std::string& target, std::string name, std::string shorthand, std::string def,
                   std::string usage);
  Flag& string_list_var(std::vector<std::string>& target, std::string name, std::string shorthand,
                        std::vector<std::string> def, std::string usage);
  Flag& duration_var(std::chrono::nanoseconds& target, std::string name, std::string shorthand,
                     std::chrono::nanoseconds def, std::string usage);

  // The same with storage owned by the flag set; read back with the getters below.
  Flag& bool_flag(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& int_flag(std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& int32_flag(std::string name, std::string shorthand, std::int32_t def, std::string usage);
  Flag& float32_flag(std::string name, std::string shorthand, float def, std::string usage);
  Flag& string_flag(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& string_list_flag(std::string name, std::string shorthand, std::vector<std::string> def,
                         std::string usage);
  Flag& duration_flag(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                      std::string usage);

  // Lookups; nullptr when absent.
  Flag* lookup(std::string_view name) const;
  Flag* shorthand_lookup(std::string_view shorthand) const;
  FlagPtr lookup_ptr(std::string_view name) const;

  // Typed reads of a flag's current text form (throws base::Error when the flag is absent or has
  // another type: `flag accessed but not defined: x`, `trying to get int value of flag of type
  // string`).
  bool get_bool(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  std::int32_t get_int32(std::string_view name) const;
  float get_float32(std::string_view name) const;
  std::string get_string(std::string_view name) const;
  std::vector<std::string> get_string_list(std::string_view name) const;
  std::chrono::nanoseconds get_duration(std::string_view name) const;

  // Sets a flag as the command line would (marks it changed). Throws base::Error
  // (`no such flag -x`, or the value's error).
  void set(std::string_view name, std::string_view value);
  bool changed(std::string_view name) const;

  // Switches; throw base::Error `no such flag -x` for an unknown name.
  void mark_hidden(std::string_view name);
  void mark_deprecated(std::string_view name, std::string message);
  void mark_shorthand_deprecated(std::string_view name, std::string message);
  void set_annotation(std::string_view name, std::string key, std::vector<std::string> values);

  // Flags in name order, or in definition order.
  std::vector<Flag*> sorted() const;
  std::vector<Flag*> in_order() const;
  void visit_all(const std::function<void(Flag&)>& fn) const;  // name order
  bool empty() const { return flags_.empty(); }
  size_t size() const { return flags_.size(); }
  // Whether any flag is neither hidden nor deprecated.
  bool has_available_flags() const;

  // Adds the flags of `other` that this set lacks (by name); a shorthand already taken here is
  // dropped for the added flag.
  void add_flag_set(const FlagSet& other);

  // The usage lines: one per visible flag in name order, "  -n, --name type" or
  // "      --name type", descriptions aligned three blanks after the longest flag part, non-zero
  // defaults as " (default ...)" (strings quoted). Each line ends with "\n".
  std::string flag_usages() const;

  // Parses `args`: flags are set (marked changed) and the other words are returned in order.
  // `--` ends the flags; the words after it are returned and `args_len_at_dash` (when given)
  // receives how many arguments came before it (-1 without `--`). Throws base::Error with the
  // conventional texts. A help flag asked for but not defined ("-h", "--help") throws
  // `HelpRequested`. Warnings for deprecated flags go to `warnings` when given.
  std::vector<std::string> parse(const std::vector<std::string>& args,
                                 int* args_len_at_dash = nullptr,
                                 std::vector<std::string>* warnings = nullptr);

 private:
  std::vector<FlagPtr> flags_;
  std::map<std::string, FlagPtr, std::less<>> by_name_;
  std::map<std::string, FlagPtr, std::less<>> by_shorthand_;
  // storage for the *_flag definitions
  std::vector<std::shared_ptr<void>> storage_;
};

// Thrown by FlagSet::parse for an undefined -h/--help.
struct HelpRequested {};

}  // namespace cli
