/*
 * Prints text and tables to an output and an error stream and asks questions on an input stream.
 * Public printing and asking calls hold the lock from lock() for their whole run, so a prompt, its
 * answer and any repeats stay together. Questions print a prompt, get one line from read_line and
 * loop until the answer is acceptable. End of input leaves read_line as an "EOF" error, to which
 * the asking method adds its own context.
 */
#include "plugin/ui/writer_ui.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "base/error.h"
#include "base/text.h"
#include "plugin/ui/table_render.h"

namespace plugin::ui {

WriterUI::WriterUI(std::ostream& out, std::ostream& err, std::istream& in, int in_fd)
    : out_(out), err_(err), in_(in), in_fd_(in_fd) {}

std::shared_ptr<WriterUI> WriterUI::standard() {
  // A descriptor of -1 tells read_line that there are no terminal settings to change, as when
  // input is piped.
  return std::make_shared<WriterUI>(std::cout, std::cerr, std::cin,
                                    isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
}

void WriterUI::write(std::ostream& stream, std::string_view text, std::string_view end) {
  auto guard = lock();
  // Text and ending go out under one lock, so another thread cannot print between them.
  stream << text << end;
}

void WriterUI::print_line(std::string_view text) { write(out_, text, "\n"); }
void WriterUI::error_line(std::string_view text) { write(err_, text, "\n"); }
void WriterUI::begin_line(std::string_view text) { write(out_, text, ""); }
void WriterUI::end_line(std::string_view text) { write(out_, text, "\n"); }
void WriterUI::print_block(std::string_view bytes) { write(out_, bytes, ""); }
void WriterUI::print_error_block(std::string_view text) { write(out_, text, ""); }
void WriterUI::print_table(const Table& table) {
  auto guard = lock();
  render_table(out_, table, "");
}

void WriterUI::flush() {
  auto guard = lock();
  out_.flush();
  err_.flush();
}

// Expects the caller to hold the lock already.
std::string WriterUI::read_line(bool hidden) {
  // The prompt has no newline, so it might otherwise stay in the buffer while the user is being
  // waited for.
  out_.flush();
  termios saved{};
  bool restore = false;
  if (hidden && in_fd_ >= 0 && tcgetattr(in_fd_, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(in_fd_, TCSANOW, &quiet) == 0;
  }
  std::string line;
  // The result is kept and checked after echo is restored, so end of input does not leave the
  // terminal silent.
  bool ok = static_cast<bool>(std::getline(in_, line));
  if (restore) {
    tcsetattr(in_fd_, TCSANOW, &saved);
    out_ << '\n';  // the user's Enter was not echoed
  }
  if (!ok) throw base::Error("EOF");
  // Input with CRLF endings leaves a carriage return: "yes\r" would not match "yes".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string WriterUI::ask_for_text(const TextOpts& opts) {
  auto guard = lock();
  for (;;) {
    if (opts.default_value.empty()) {
      out_ << opts.label << ": ";
    } else {
      out_ << opts.label << " (" << opts.default_value << "): ";
    }
    std::string answer;
    try {
      answer = read_line(false);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Asking for text: {}");
    }
    if (answer.empty()) answer = opts.default_value;
    if (!opts.validate) return answer;
    Validation v;
    try {
      v = opts.validate(answer);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Validation input: {}");
    }
    if (v.valid) return answer;
    err_ << "Failed validation: "
         << (v.reason.empty() ? std::string("(reason for failure not specified)") : v.reason)
         << '\n';
  }
}

int WriterUI::ask_for_choice(const ChoiceOpts& opts) {
  auto guard = lock();
  const int n = static_cast<int>(opts.choices.size());
  for (int i = 0; i < n; ++i) out_ << (i + 1) << ": " << opts.choices[i] << '\n';
  for (;;) {
    out_ << opts.label << " (" << (opts.default_index + 1) << "): ";
    std::string answer;
    try {
      answer = read_line(false);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Asking for choice: {}");
    }
    const std::string_view a = base::trim_space(answer);
    // A default outside the list is not returned. The empty answer then counts as an invalid
    // selection and the prompt repeats.
    if (a.empty() && opts.default_index >= 0 && opts.default_index < n) return opts.default_index;
    int number = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), number);
    // The whole text must be a number: for "2x" parsing stops at the x, so end falls short and the
    // answer is refused.
    if (!a.empty() && ec == std::errc() && end == a.data() + a.size() && number >= 1 &&
        number <= n) {
      return number - 1;
    }
    out_ << "invalid selection (must be 1-" << n << ")\n";
  }
}

std::string WriterUI::ask_for_password(std::string_view label) {
  auto guard = lock();
  out_ << label << ": ";
  try {
    return read_line(true);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Asking for password: {}");
  }
}

void WriterUI::ask_for_confirmation() {
  auto guard = lock();
  for (;;) {
    out_ << "Continue? [yN]: ";
    std::string answer;
    try {
      answer = read_line(false);
    } catch (const base::Error& e) {
      throw base::wrap(e, "Asking for confirmation: {}");
    }
    if (answer == "y" || answer == "Y" || answer == "yes") return;
    if (answer.empty() || answer == "n" || answer == "N" || answer == "no") {
      throw base::Error("Stopped");
    }
    out_ << "invalid input (not y, n, yes, or no)\n";
  }
}

}  // namespace plugin::ui
