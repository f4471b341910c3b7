#pragma once
// The layers stacked over the writer UI: `PaddingUI` puts a blank line between output of different
// kinds, `NonInteractiveUI` answers questions itself (`--yes`), and `ConfUI`, the outermost layer,
// holds the switches set from the global flags and filters table columns.

#include <memory>
#include <string>
#include <vector>

#include "plugin/ui/ui.h"

namespace plugin::ui {

// Lines (print/error line, table, choice, confirmation), blocks (begin/end line, blocks) and
// questions (text, password): a blank line goes before every operation that follows another, unless
// both are blocks or both are questions.
class PaddingUI : public WrappingUI {
 public:
  using WrappingUI::WrappingUI;

 private:
  enum class Mode { kNone, kLine, kBlock, kQuestion };
  void before(Operation operation) override;
  Mode prev_ = Mode::kNone;
};

// Confirms without asking, takes defaults, refuses passwords.
class NonInteractiveUI : public WrappingUI {
 public:
  using WrappingUI::WrappingUI;

  std::string ask_for_text(const TextOpts& opts) override;
  int ask_for_choice(const ChoiceOpts& opts) override;
  std::string ask_for_password(std::string_view label) override;
  void ask_for_confirmation() override {}
  bool is_interactive() const override { return false; }
};

// The configurable outermost layer. It shares its parent's lock and holds it for every operation,
// so the whole chain under it is serialised whatever its layers do.
class ConfUI : public WrappingUI {
 public:
  // Called when a requested column matches no header; the default writes the message on standard
  // error and exits with status 1.
  using FatalFunc = std::function<void(const std::string& message)>;

  explicit ConfUI(std::shared_ptr<UI> parent, FatalFunc fatal = nullptr);

  // Can only turn a non-TTY UI into a TTY-like one; this UI starts in TTY mode.
  void enable_tty(bool force);
  bool is_tty() const { return tty_; }
  // Puts the non-interactive layer directly under this one (once).
  void enable_non_interactive();
  // Header keys (or titles) of the only columns to show; empty shows all.
  void show_columns(std::vector<std::string> keys) {
    auto guard = lock();
    columns_ = std::move(keys);
  }
  const std::vector<std::string>& columns() const { return columns_; }

  void print_table(const Table& table) override;

 private:
  FatalFunc fatal_;
  bool tty_ = true;
  bool non_interactive_ = false;
  std::vector<std::string> columns_;
};

}  // namespace plugin::ui
