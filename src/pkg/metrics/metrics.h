#pragma once
// A small metrics registry: counters with labels, one series per set of label values, printable in
// the Prometheus text exposition format. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::metrics {

// One counter family: a name, a help text and the label names its series carry.
class CounterVec {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // The values are given in the order of the label names; a wrong count throws base::Error.
  void add(const std::vector<std::string>& label_values, double amount);
  void inc(const std::vector<std::string>& label_values) { add(label_values, 1); }
  // Makes the series (at 0) unless it exists.
  void create(const std::vector<std::string>& label_values);
  // Drops the series; returns whether it existed.
  bool remove(const std::vector<std::string>& label_values);
  bool has(const std::vector<std::string>& label_values) const;
  // The series' value, 0 when it does not exist.
  double value(const std::vector<std::string>& label_values) const;

  // "# HELP", "# TYPE ... counter" and one line per series in the order of their label values.
  std::string text() const;

 private:
  void check(const std::vector<std::string>& label_values) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> series_;
};

class Registry {
 public:
  // Registers a family; a second family of the same name throws base::Error.
  std::shared_ptr<CounterVec> new_counter(std::string name, std::string help,
                                          std::vector<std::string> label_names);
  // Every family in the order of their names.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CounterVec>, std::less<>> counters_;
};

// A label value or help text escaped for the text format (backslash, line break; and the double
// quote for label values).
std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view text);

}  // namespace pkg::metrics
