/*
 * Changes what passes down a chain of UI layers: spacing ahead of output, answers without a user,
 * and hidden table columns. Overrides take the chain's shared recursive lock themselves or run
 * under the caller's, so state such as the previous mode stays in step with the output.
 */
#include "plugin/ui/layers.h"

#include <cstdlib>
#include <iostream>

#include "base/error.h"

namespace plugin::ui {

void PaddingUI::before(Operation operation) {
  Mode mode = Mode::kLine;
  switch (operation) {
    case Operation::kBeginLine:
    case Operation::kEndLine:
    case Operation::kPrintBlock:
    case Operation::kPrintErrorBlock:
      mode = Mode::kBlock;
      break;
    case Operation::kAskForText:
    case Operation::kAskForPassword:
      mode = Mode::kQuestion;
      break;
    case Operation::kPrintLine:
    case Operation::kErrorLine:
    case Operation::kPrintTable:
    case Operation::kAskForChoice:
    case Operation::kAskForConfirmation:
      break;
  }
  // The blank line goes straight to the parent, so it does not re-enter this hook. Begin then end
  // line adds none; two printed lines get one between them.
  if (prev_ != Mode::kNone && (mode != prev_ || mode == Mode::kLine)) parent()->print_line("");
  prev_ = mode;
}

std::string NonInteractiveUI::ask_for_text(const TextOpts& opts) {
  auto guard = lock();
  if (opts.validate) {
    Validation v = opts.validate(opts.default_value);
    if (!v.valid) throw base::errorf("Validation error: {}", v.reason);
  }
  return opts.default_value;
}

int NonInteractiveUI::ask_for_choice(const ChoiceOpts& opts) {
  auto guard = lock();
  const int n = static_cast<int>(opts.choices.size());
  // Three choices accept 0 to 2; an empty list rejects every index.
  if (opts.default_index >= 0 && opts.default_index < n) return opts.default_index;
  throw base::errorf("Default value should be index and must be in (0-{})", n - 1);
}

std::string NonInteractiveUI::ask_for_password(std::string_view) {
  throw base::Error("Cannot ask for password in non-interactive UI");
}

ConfUI::ConfUI(std::shared_ptr<UI> parent, FatalFunc fatal)
    : WrappingUI(std::move(parent)), fatal_(std::move(fatal)) {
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
  // The new layer wraps the current parent and so inherits its lock; the flag above prevents a
  // second wrap.
  set_parent(std::make_shared<NonInteractiveUI>(parent()));
}

void ConfUI::print_table(const Table& table) {
  auto guard = lock();
  if (columns_.empty()) {
    parent()->print_table(table);
    return;
  }
  Table filtered = table;
  // Hide everything, then reveal matches: asking for c, a from headers a, b, c shows a, c, in
  // header order.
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
      // A supplied handler may return, and then nothing is printed.
      return;
    }
  }
  parent()->print_table(filtered);
}

}  // namespace plugin::ui
