#pragma once
// The controller logic's log: named loggers ("deploy", "deploy.app") handing each line with its
// key/value pairs to one sink. A logger without a sink drops everything.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pkg::app {

using KeyValues = std::vector<std::pair<std::string, std::string>>;
using LogSink = std::function<void(std::string_view logger_name, std::string_view message,
                                   const KeyValues& kv)>;

class Logger {
 public:
  Logger() = default;
  Logger(std::string name, LogSink sink) : name_(std::move(name)), sink_(std::move(sink)) {}

  // "<name>.<sub>" (or `sub` alone for an unnamed logger), same sink.
  Logger with_name(std::string_view sub) const;
  // The same logger with further pairs added to every line.
  Logger with_values(KeyValues kv) const;

  void info(std::string_view message, const KeyValues& kv = {}) const;
  // The error's text goes under "error".
  void error(const base::Error& err, std::string_view message, const KeyValues& kv = {}) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  LogSink sink_;
  KeyValues values_;
};

// A sink writing "<name>: <message> k=v ..." lines to standard error.
LogSink stderr_sink();

}  // namespace pkg::app
