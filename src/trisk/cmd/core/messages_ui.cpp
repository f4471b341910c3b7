/*
 * Turns messages into formatted text and hands it to a shared UI chain, as a fresh line or as a
 * block. Current time comes from an injected clock, so a test can fix it. A log line with its
 * details, and a group of messages, hold the chain's lock across their calls. Deduplication sits
 * in front of another section printer and guards its own map with a separate mutex.
 */
#include "trisk/cmd/core/messages_ui.h"

#include <fmt/format.h>

#include <thread>

#include "base/timefmt.h"
#include "base/width.h"
#include "trisk/cmd/core/text_util.h"

namespace trisk::cmd::core {

void StatusLoggingUI::print_message(std::string_view text) {
  ui_->begin_line(fmt::format("{}: {}\n", base::format_clock(now_()), text));
}

// Line breaks go between lines rather than after each, so "a\nb" becomes "\t    | a\n\t    | b"
// before the final break is added. Only the text after the bar is coloured, and no lines at all
// give a lone line break.
std::string StatusLoggingUI::indented_block(std::string_view text, bool is_error, bool color) {
  std::string out;
  auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += "\t    | ";
    out += is_error ? colorize(lines[i], kRed, color) : lines[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void StatusLoggingUI::print_log_line(std::string_view message, std::string_view details,
                                     bool is_error, Clock::time_point time) {
  std::string line = fmt::format("{}: {} ", base::format_clock(time), message);
  auto age = now_() - time;
  // An age of exactly one second, or a time in the future (negative age), adds no suffix.
  if (age > std::chrono::seconds(1)) line += fmt::format("({} ago)", short_age(age));
  // Held until return, so another thread's output cannot land between the line and its details.
  auto guard = ui_->lock();
  ui_->begin_line(line + "\n");
  if (!details.empty()) ui_->print_block(indented_block(details, is_error, color_enabled()));
}

void StatusLoggingUI::print_message_block_diff(std::string_view old_text, std::string_view new_text,
                                               Clock::time_point) {
  for (const auto& line : diff_lines(split_lines(old_text), split_lines(new_text))) {
    if (line.kind != DiffKind::kNewOnly) continue;
    ui_->begin_line(fmt::format("\t    | {}\n", line.text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PlainMessagesUI::notify(const std::vector<std::string>& lines) {
  auto guard = ui_->lock();
  for (const auto& line : lines) {
    ui_->begin_line(fmt::format("{}: {}\n", base::format_clock(now_()), line));
  }
}

void PlainMessagesUI::notify_section(std::string_view text) {
  ui_->begin_line(fmt::format("{}: {}\n", base::format_clock(now_()), text));
}

void DedupingMessagesUI::notify_section(std::string_view text) {
  {
    std::lock_guard guard(lock_);
    auto now = now_();
    auto it = last_seen_.find(text);
    // A dropped repeat leaves the stored time alone, so the window runs from the last showing:
    // with 30 seconds, a text shown at 0s is dropped at 20s and at 30s, and shown again at 31s.
    if (it != last_seen_.end() && now - it->second <= forget_after_) return;
    last_seen_[std::string(text)] = now;
  }
  // Forwarded after `lock_` is released, so slow printing does not hold up other threads' lookups.
  inner_->notify_section(text);
}

AuthoringUIImpl::AuthoringUIImpl(std::shared_ptr<plugin::ui::UI> ui)
    : ui_(std::move(ui)), color_(color_enabled()) {}

int AuthoringUIImpl::ask_for_choice(std::string_view label, int default_index,
                                    const std::vector<std::string>& choices) {
  return ui_->ask_for_choice(plugin::ui::ChoiceOpts{
      colorize("> ", kBold, color_) + std::string(label), default_index, choices});
}

std::string AuthoringUIImpl::ask_for_text(std::string_view label, std::string_view default_value,
                                          plugin::ui::ValidateFunc validation) {
  return ui_->ask_for_text(plugin::ui::TextOpts{colorize("> ", kBold, color_) + std::string(label),
                                                std::string(default_value), std::move(validation)});
}

void AuthoringUIImpl::print_actionable_text(std::string_view text) {
  ui_->begin_line("\n" + colorize(text, kBold, color_));
}

void AuthoringUIImpl::print_cmd_execution_output(std::string_view text) {
  std::string out;
  auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // Empty lines stay blank, without the bar. If the last line is empty, the separator before it
    // already ends the text and no second break is added.
    if (!lines[i].empty()) out += "\t    | " + lines[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  ui_->print_block(out);
}

void AuthoringUIImpl::print_cmd_execution_text(std::string_view text) {
  ui_->begin_line(fmt::format("\n\t    | $ {}\n", text));
}

void AuthoringUIImpl::print_header_text(std::string_view text) {
  ui_->begin_line(colorize(text, kBold, color_) + "\n");
}

void AuthoringUIImpl::print_header_with_context_text(std::string_view header,
                                                     std::string_view context) {
  ui_->begin_line(fmt::format("{}: {}\n", colorize(header, kBold, color_), context));
}

void AuthoringUIImpl::print_informational_text(std::string_view text) {
  // Wrapped before colouring, so the colour codes do not count towards the 80 columns.
  ui_->begin_line(colorize(base::wrap_words(text, 80), kFaint, color_));
}

}  // namespace trisk::cmd::core
