#pragma once
// The UI every command prints and asks through: lines, blocks, tables and questions. Offers the
// interface (`UI`), table cells (`Value` and its plain kinds) and the `Table` record. The layers
// that implement it live beside this header: `WriterUI` (streams and terminal prompts), `PaddingUI`
// (blank lines between kinds of output), `NonInteractiveUI` (answers for `--yes`) and `ConfUI` (the
// configurable outermost layer with the column filter).
//
// The layers of one chain share one lock (`UI::lock()`), and the layers here take it for every
// operation, so any thread may print through any layer and a line is never cut by another
// thread's output. Code that prints several operations as one (a log line and its details), or
// keeps state beside the UI it prints through, holds the lock itself; it is recursive, so the
// layers' own locking inside it is harmless.

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::ui {

// A table cell. `value()` is the underlying cell: plain kinds return themselves, wrapping kinds
// (a truncated text, a formatted value) return what they wrap.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string string() const = 0;
  virtual const Value& value() const { return *this; }
  // <0, 0, >0; the plain kinds compare their texts.
  virtual int compare(const Value& other) const;
};
using ValuePtr = std::shared_ptr<const Value>;

class ValueString : public Value {
 public:
  explicit ValueString(std::string s) : s_(std::move(s)) {}
  std::string string() const override { return s_; }

 private:
  std::string s_;
};

// A list of texts; shown one per line.
class ValueStrings : public Value {
 public:
  explicit ValueStrings(std::vector<std::string> s) : s_(std::move(s)) {}
  std::string string() const override;

 private:
  std::vector<std::string> s_;
};

// A free-form value, shown in its YAML form (trimmed); empty when null or an empty list or map.
class ValueInterface : public Value {
 public:
  explicit ValueInterface(nlohmann::json v) : v_(std::move(v)) {}
  std::string string() const override;

 private:
  nlohmann::json v_;
};

// An empty cell.
class ValueNone : public Value {
 public:
  std::string string() const override { return ""; }
};

// A cell marking that there is no value.
class EmptyValue : public Value {
 public:
  std::string string() const override { return ""; }
};

// Wraps a value with an error switch and a formatting operation meant for coloured output; its text
// and its underlying value are the wrapped value's.
class ValueFmt : public Value {
 public:
  using FmtFunc = std::function<std::string(std::string_view)>;
  ValueFmt(ValuePtr v, bool error, FmtFunc func = nullptr)
      : v_(std::move(v)), error_(error), func_(std::move(func)) {}
  std::string string() const override { return v_ ? v_->string() : ""; }
  const Value& value() const override { return v_ ? v_->value() : *this; }
  bool error() const { return error_; }
  const FmtFunc& func() const { return func_; }

 private:
  ValuePtr v_;
  bool error_;
  FmtFunc func_;
};

inline ValuePtr new_value_string(std::string s) {
  return std::make_shared<ValueString>(std::move(s));
}
inline ValuePtr new_value_strings(std::vector<std::string> s) {
  return std::make_shared<ValueStrings>(std::move(s));
}
inline ValuePtr new_value_interface(nlohmann::json v) {
  return std::make_shared<ValueInterface>(std::move(v));
}

struct Header {
  std::string key;
  std::string title;
  bool hidden = false;
};

struct SortColumn {
  int column = 0;
  bool asc = false;
};

struct Section {
  ValuePtr first_column;
  std::vector<std::vector<ValuePtr>> rows;
};

// The rows of a table kept by the command in a form of its own (a long list held compactly) rather
// than as cells in `Table::rows`: their number, and one row's cells made when they are asked for.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t size() const = 0;
  // Row `i`'s cells into `cells` (what it held before is replaced); a null cell has no value.
  virtual void row(size_t i, std::vector<ValuePtr>& cells) const = 0;
};

// A table handed to `UI::print_table`. The output adapter uses `header`, the rows and `transpose`;
// the other fields are carried for commands that set them. The rows are `rows`, or the source's
// when `row_source` is set (and then `rows` is not read): readers go through `row_count` and
// `for_each_row`.
struct Table {
  std::string title;
  std::string content;
  std::vector<Header> header;
  std::vector<SortColumn> sort_by;
  std::vector<Section> sections;
  std::vector<std::vector<ValuePtr>> rows;  // a null cell has no value
  std::vector<std::string> notes;
  std::function<std::string(std::string_view)> header_format_func;
  bool data_only = false;
  bool fill_first_column = false;
  bool transpose = false;
  std::string duplicate_str;
  std::string background_str;
  std::string border_str;
  std::shared_ptr<const RowSource> row_source;

  size_t row_count() const { return row_source ? row_source->size() : rows.size(); }
  // Calls `f(cells)` for each row in order. A source's cells are made for that call only.
  template <typename F>
  void for_each_row(F&& f) const {
    if (!row_source) {
      for (const auto& row : rows) f(row);
      return;
    }
    std::vector<ValuePtr> cells;
    for (size_t i = 0, n = row_source->size(); i < n; ++i) {
      row_source->row(i, cells);
      f(static_cast<const std::vector<ValuePtr>&>(cells));
    }
  }
};

// Result of a text question's validation.
struct Validation {
  bool valid = true;
  std::string reason;  // why the answer was rejected
};
// May also throw base::Error (reported as "Validation input: ...").
using ValidateFunc = std::function<Validation(const std::string&)>;

struct TextOpts {
  std::string label;
  std::string default_value;
  ValidateFunc validate;  // may be empty
};

struct ChoiceOpts {
  std::string label;
  int default_index = 0;
  std::vector<std::string> choices;
};

// Every layer implements this. Texts are already formatted; the `...f` helpers format with fmt
// first. Questions throw base::Error on failure.
class UI {
 public:
  UI() : mutex_(std::make_shared<std::recursive_mutex>()) {}
  virtual ~UI() = default;

  // Holds the chain's lock until the returned guard goes.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock(*mutex_);
  }

  virtual void print_line(std::string_view text) = 0;         // text + "\n" on standard output
  virtual void error_line(std::string_view text) = 0;         // text + "\n" on standard error
  virtual void begin_line(std::string_view text) = 0;         // text on standard output
  virtual void end_line(std::string_view text) = 0;           // text + "\n" on standard output
  virtual void print_block(std::string_view bytes) = 0;       // raw bytes on standard output
  virtual void print_error_block(std::string_view text) = 0;  // raw text on standard output
  virtual void print_table(const Table& table) = 0;

  virtual std::string ask_for_text(const TextOpts& opts) = 0;
  virtual int ask_for_choice(const ChoiceOpts& opts) = 0;
  virtual std::string ask_for_password(std::string_view label) = 0;
  virtual void ask_for_confirmation() = 0;  // returns when the answer is yes
  virtual bool is_interactive() const = 0;
  virtual void flush() = 0;

  template <typename... Args>
  void print_linef(fmt::format_string<Args...> f, Args&&... args) {
    print_line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error_linef(fmt::format_string<Args...> f, Args&&... args) {
    error_line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void begin_linef(fmt::format_string<Args...> f, Args&&... args) {
    begin_line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void end_linef(fmt::format_string<Args...> f, Args&&... args) {
    end_line(fmt::format(f, std::forward<Args>(args)...));
  }

 protected:
  // A layer over `parent` shares its lock (a null parent: a lock of its own).
  explicit UI(const std::shared_ptr<UI>& parent)
      : mutex_(parent ? parent->mutex_ : std::make_shared<std::recursive_mutex>()) {}

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// Passes every operation to a parent, under the chain's lock; layers override what they change.
// A layer that only adds something ahead of the output and questions that pass through it
// overrides `before`, which runs under the lock just before each of them goes to the parent.
class WrappingUI : public UI {
 public:
  explicit WrappingUI(std::shared_ptr<UI> parent) : UI(parent), parent_(std::move(parent)) {}

  void print_line(std::string_view text) override {
    pass(Operation::kPrintLine, &UI::print_line, text);
  }
  void error_line(std::string_view text) override {
    pass(Operation::kErrorLine, &UI::error_line, text);
  }
  void begin_line(std::string_view text) override {
    pass(Operation::kBeginLine, &UI::begin_line, text);
  }
  void end_line(std::string_view text) override { pass(Operation::kEndLine, &UI::end_line, text); }
  void print_block(std::string_view bytes) override {
    pass(Operation::kPrintBlock, &UI::print_block, bytes);
  }
  void print_error_block(std::string_view text) override {
    pass(Operation::kPrintErrorBlock, &UI::print_error_block, text);
  }
  void print_table(const Table& table) override {
    pass(Operation::kPrintTable, &UI::print_table, table);
  }
  std::string ask_for_text(const TextOpts& opts) override {
    return pass(Operation::kAskForText, &UI::ask_for_text, opts);
  }
  int ask_for_choice(const ChoiceOpts& opts) override {
    return pass(Operation::kAskForChoice, &UI::ask_for_choice, opts);
  }
  std::string ask_for_password(std::string_view label) override {
    return pass(Operation::kAskForPassword, &UI::ask_for_password, label);
  }
  void ask_for_confirmation() override {
    pass(Operation::kAskForConfirmation, &UI::ask_for_confirmation);
  }
  bool is_interactive() const override {
    auto guard = lock();
    return parent_->is_interactive();
  }
  void flush() override {
    auto guard = lock();
    parent_->flush();
  }

 protected:
  // The operations `before` is told of.
  enum class Operation {
    kPrintLine,
    kErrorLine,
    kBeginLine,
    kEndLine,
    kPrintBlock,
    kPrintErrorBlock,
    kPrintTable,
    kAskForText,
    kAskForChoice,
    kAskForPassword,
    kAskForConfirmation,
  };
  virtual void before(Operation) {}

  const std::shared_ptr<UI>& parent() const { return parent_; }
  // Passes what follows to `parent` instead, a layer that must share this chain's lock. Callers
  // hold the lock.
  void set_parent(std::shared_ptr<UI> parent) { parent_ = std::move(parent); }

 private:
  template <typename Result, typename... Params, typename... Args>
  Result pass(Operation operation, Result (UI::*forward)(Params...), Args&&... args) {
    auto guard = lock();
    before(operation);
    return (parent_.get()->*forward)(std::forward<Args>(args)...);
  }

  std::shared_ptr<UI> parent_;
};

}  // namespace plugin::ui
