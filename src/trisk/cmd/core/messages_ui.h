#pragma once
// Thin UIs shared by the package commands: time-stamped status lines and indented blocks
// (`StatusLoggingUI`), section messages printed from several threads (`PlainMessagesUI`) and their
// 30-second de-duplication (`DedupingMessagesUI`), and the styled texts of the authoring dialogue
// (`AuthoringUIImpl`). Any thread may use them: what they print as one piece (a log line with its
// details, a group of messages) is printed under the UI chain's lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/ui/ui.h"

namespace trisk::cmd::core {

using Clock = std::chrono::system_clock;
using NowFunc = std::function<Clock::time_point()>;

class StatusLoggingUI {
 public:
  explicit StatusLoggingUI(std::shared_ptr<plugin::ui::UI> ui, NowFunc now = Clock::now)
      : ui_(std::move(ui)), now_(std::move(now)) {}

  // "3:04:05PM: text\n".
  void print_message(std::string_view text);
  // "<time>: message " plus "(1m ago)" when the time lies more than a second in the past, then the
  // details as an indented block (red lines when `is_error`).
  void print_log_line(std::string_view message, std::string_view details, bool is_error,
                      Clock::time_point time);
  // Writes the lines that exist only in the new text, each indented, pausing 10ms after each.
  void print_message_block_diff(std::string_view old_text, std::string_view new_text,
                                Clock::time_point time);

  // Each line (empty ones too) as "\t    | line", joined with line breaks, with a final line break.
  static std::string indented_block(std::string_view text, bool is_error, bool color);

 private:
  std::shared_ptr<plugin::ui::UI> ui_;
  NowFunc now_;
};

class MessagesUI {
 public:
  virtual ~MessagesUI() = default;
  virtual void notify(const std::vector<std::string>& lines) = 0;
  virtual void notify_section(std::string_view text) = 0;
};

class PlainMessagesUI : public MessagesUI {
 public:
  explicit PlainMessagesUI(std::shared_ptr<plugin::ui::UI> ui, NowFunc now = Clock::now)
      : ui_(std::move(ui)), now_(std::move(now)) {}
  void notify(const std::vector<std::string>& lines) override;
  void notify_section(std::string_view text) override;

 private:
  std::shared_ptr<plugin::ui::UI> ui_;
  NowFunc now_;
};

class DedupingMessagesUI {
 public:
  explicit DedupingMessagesUI(std::shared_ptr<MessagesUI> inner, NowFunc now = Clock::now,
                              std::chrono::nanoseconds forget_after = std::chrono::seconds(30))
      : inner_(std::move(inner)), now_(std::move(now)), forget_after_(forget_after) {}
  // Shows the text unless the same text was shown within the last 30 seconds.
  void notify_section(std::string_view text);

 private:
  std::shared_ptr<MessagesUI> inner_;
  NowFunc now_;
  std::chrono::nanoseconds forget_after_;
  std::map<std::string, Clock::time_point, std::less<>> last_seen_;
  std::mutex lock_;
};

class AuthoringUI {
 public:
  virtual ~AuthoringUI() = default;
  virtual int ask_for_choice(std::string_view label, int default_index,
                             const std::vector<std::string>& choices) = 0;
  virtual std::string ask_for_text(std::string_view label, std::string_view default_value,
                                   plugin::ui::ValidateFunc validation) = 0;
  virtual void print_actionable_text(std::string_view text) = 0;
  virtual void print_cmd_execution_output(std::string_view text) = 0;
  virtual void print_cmd_execution_text(std::string_view text) = 0;
  virtual void print_header_text(std::string_view text) = 0;
  virtual void print_header_with_context_text(std::string_view header,
                                              std::string_view context) = 0;
  virtual void print_informational_text(std::string_view text) = 0;
};

class AuthoringUIImpl : public AuthoringUI {
 public:
  // `color` defaults to the colouring rule (TERM, terminal, FORCE_COLOR).
  explicit AuthoringUIImpl(std::shared_ptr<plugin::ui::UI> ui);
  AuthoringUIImpl(std::shared_ptr<plugin::ui::UI> ui, bool color)
      : ui_(std::move(ui)), color_(color) {}

  int ask_for_choice(std::string_view label, int default_index,
                     const std::vector<std::string>& choices) override;
  std::string ask_for_text(std::string_view label, std::string_view default_value,
                           plugin::ui::ValidateFunc validation) override;
  void print_actionable_text(std::string_view text) override;
  void print_cmd_execution_output(std::string_view text) override;
  void print_cmd_execution_text(std::string_view text) override;
  void print_header_text(std::string_view text) override;
  void print_header_with_context_text(std::string_view header, std::string_view context) override;
  void print_informational_text(std::string_view text) override;

 private:
  std::shared_ptr<plugin::ui::UI> ui_;
  bool color_;
};

}  // namespace trisk::cmd::core
