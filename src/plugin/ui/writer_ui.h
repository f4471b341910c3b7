#pragma once
// The innermost UI layer: writes to an output and an error stream and asks questions on the
// terminal (text with validation and re-asking, numbered choice, hidden password, yes/no
// confirmation).

#include <istream>
#include <ostream>

#include "plugin/ui/ui.h"

namespace plugin::ui {

class WriterUI : public UI {
 public:
  // `in_fd` is the descriptor behind `in`, used to switch echo off for passwords; -1 when there is
  // no terminal behind it.
  WriterUI(std::ostream& out, std::ostream& err, std::istream& in, int in_fd = -1);
  // The process's standard streams.
  static std::shared_ptr<WriterUI> standard();

  void print_line(std::string_view text) override;
  void error_line(std::string_view text) override;
  void begin_line(std::string_view text) override;
  void end_line(std::string_view text) override;
  void print_block(std::string_view bytes) override;
  void print_error_block(std::string_view text) override;
  // Renders as an aligned table (headers upper-cased, hidden columns left out).
  void print_table(const Table& table) override;

  std::string ask_for_text(const TextOpts& opts) override;
  int ask_for_choice(const ChoiceOpts& opts) override;
  std::string ask_for_password(std::string_view label) override;
  void ask_for_confirmation() override;
  bool is_interactive() const override { return true; }
  void flush() override;

 protected:
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  // `text` then `end` on `stream`, under the chain's lock.
  void write(std::ostream& stream, std::string_view text, std::string_view end);
  // One line of input without its line break; throws base::Error("EOF") at the end of input.
  std::string read_line(bool hidden);

  std::ostream& out_;
  std::ostream& err_;
  std::istream& in_;
  int in_fd_;
};

}  // namespace plugin::ui
