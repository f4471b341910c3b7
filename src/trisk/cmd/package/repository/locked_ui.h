#pragma once
// A UI layer that lets one writer through at a time, for commands that print from a background
// tail and from their own task at once.

#include <memory>
#include <mutex>

#include "plugin/ui/ui.h"

namespace trisk::cmd::package::repository {

class LockedUI : public plugin::ui::WrappingUI {
 public:
  using WrappingUI::WrappingUI;
  void print_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    parent()->print_line(text);
  }
  void error_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    parent()->error_line(text);
  }
  void begin_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    parent()->begin_line(text);
  }
  void end_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    parent()->end_line(text);
  }
  void print_block(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    parent()->print_block(bytes);
  }
  void print_error_block(std::string_view text) override {
    std::lock_guard lock(mutex_);
    parent()->print_error_block(text);
  }

 private:
  std::mutex mutex_;
};

}  // namespace trisk::cmd::package::repository
