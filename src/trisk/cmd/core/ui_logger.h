#pragma once
// The package commands' logger: lines "03:04:05PM: <level>: <prefix><message>\n" written through
// the shared UI as blocks (standard output). Debug lines appear only with `--debug`; `debug_func`
// traces one operation with "start" and "end (<elapsed>)".

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/timefmt.h"
#include "plugin/ui/ui.h"

namespace trisk::cmd::core {

class UIFuncLogger;

class UILogger {
 public:
  explicit UILogger(std::shared_ptr<plugin::ui::UI> ui, std::string prefix = "", bool debug = false)
      : ui_(std::move(ui)), prefix_(std::move(prefix)), debug_(debug) {}

  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    write("error", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    write("info", fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (debug_) write("debug", fmt::format(f, std::forward<Args>(args)...));
  }

  // Logs "start" now; the returned logger logs "end (<elapsed>)" on finish().
  inline UIFuncLogger debug_func(std::string_view name) const;
  // A logger whose prefix is this one's followed by `name` and ": ".
  UILogger new_prefixed(std::string_view name) const {
    return UILogger(ui_, prefix_ + std::string(name) + ": ", debug_);
  }
  void set_debug(bool debug) { debug_ = debug; }
  bool debug_enabled() const { return debug_; }
  const std::string& prefix() const { return prefix_; }

  // One line at `level`; the message is already formatted.
  void write(std::string_view level, std::string_view message) const {
    ui_->begin_line(fmt::format("{}: {}: {}{}\n",
                                base::format_clock_padded(std::chrono::system_clock::now()), level,
                                prefix_, message));
  }

 private:
  std::shared_ptr<plugin::ui::UI> ui_;
  std::string prefix_;
  bool debug_ = false;
};

class UIFuncLogger {
 public:
  explicit UIFuncLogger(UILogger logger)
      : start_(std::chrono::steady_clock::now()), logger_(std::move(logger)) {
    logger_.debug("start");
  }
  void finish() const {
    logger_.debug("end ({})",
                  base::go_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start_)));
  }

 private:
  std::chrono::steady_clock::time_point start_;
  UILogger logger_;
};

inline UIFuncLogger UILogger::debug_func(std::string_view name) const {
  return UIFuncLogger(new_prefixed(name));
}

}  // namespace trisk::cmd::core
