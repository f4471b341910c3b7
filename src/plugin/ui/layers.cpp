#include "plugin/ui/layers.h"

#include <cstdlib>
#include <iostream>

#include "base/error.h"

namespace plugin::ui {

void PaddingUI::pad_before(Mode mode) {
  if (prev_ != Mode::kNone && (mode != prev_ || mode == Mode::kLine)) parent()->print_line("");
  prev_ = mode;
}

void PaddingUI::print_line(std::string_view text) {
  auto guard = lock();
  pad_before(Mode::kLine);
  parent()->print_line(text);
}
void PaddingUI::error_line(std::string_view text) {
  auto guard = lock();
  pad_before(Mode::kLine);
  parent()->error_line(text);
}
void PaddingUI::begin_line(std::string_view text) {
  auto guard = lock();
  pad_before(Mode::kBlock);
  parent()->begin_line(text);
}
void PaddingUI::end_line(std::string_view text) {
  auto guard = lock();
  pad_before(Mode::kBlock);
  parent()->end_line(text);
}
void PaddingUI::print_block(std::string_view bytes) {
  auto guard = lock();
  pad_before(Mode::kBlock);
  parent()->print_block(bytes);
}
void PaddingUI::print_error_block(std::string_view text) {
  auto guard = lock();
  pad_before(Mode::kBlock);
  parent()->print_error_block(text);
}
void PaddingUI::print_table(const Table& table) {
  auto guard = lock();
  pad_before(Mode::kLine);
  parent()->print_table(table);
}
std::string PaddingUI::ask_for_text(const TextOpts& opts) {
  auto guard = lock();
  pad_before(Mode::kQuestion);
  return parent()->ask_for_text(opts);
}
int PaddingUI::ask_for_choice(const ChoiceOpts& opts) {
  auto guard = lock();
  pad_before(Mode::kLine);
  return parent()->ask_for_choice(opts);
}
std::string PaddingUI::ask_for_password(std::string_view label) {
  auto guard = lock();
  pad_before(Mode::kQuestion);
  return parent()->ask_for_password(label);
}
void PaddingUI::ask_for_confirmation() {
  auto guard = lock();
  pad_before(Mode::kLine);
  parent()->ask_for_confirmation();
}

std::string NonInteractiveUI::ask_for_text(const TextOpts& opts) {
  if (opts.validate) {
    Validation v = opts.validate(opts.default_value);
    if (!v.valid) throw base::errorf("Validation error: {}", v.reason);
  }
  return opts.default_value;
}

int NonInteractiveUI::ask_for_choice(const ChoiceOpts& opts) {
  const int n = static_cast<int>(opts.choices.size());
  if (opts.default_index >= 0 && opts.default_index < n) return opts.default_index;
  throw base::errorf("Default value should be index and must be in (0-{})", n - 1);
}

std::string NonInteractiveUI::ask_for_password(std::string_view) {
  throw base::Error("Cannot ask for password in non-interactive UI");
}

ConfUI::ConfUI(std::shared_ptr<UI> parent, FatalFunc fatal)
    : UI(parent), parent_(std::move(parent)), ui_(parent_), fatal_(std::move(fatal)) {
  if (!fatal_) {
    fatal_ = [](const std::string& message) {
      std::cout.flush();
      std::cerr << message << '\n';
      std::exit(1);
    };
  }
}

void ConfUI::enable_tty(bool force) {
  auto guard = lock();
  if (force) tty_ = true;
}

void ConfUI::enable_non_interactive() {
  auto guard = lock();
  if (non_interactive_) return;
  non_interactive_ = true;
  ui_ = std::make_shared<NonInteractiveUI>(ui_);
}

void ConfUI::print_table(const Table& table) {
  auto guard = lock();
  if (columns_.empty()) {
    ui_->print_table(table);
    return;
  }
  Table filtered = table;
  for (auto& h : filtered.header) h.hidden = true;
  for (const auto& name : columns_) {
    bool found = false;
    for (auto& h : filtered.header) {
      if (h.key == name || h.title == name) {
        h.hidden = false;
        found = true;
        break;
      }
    }
    if (!found) {
      fatal_("Failed to find header: " + name);
      return;
    }
  }
  ui_->print_table(filtered);
}

}  // namespace plugin::ui
