/*
 * Keeps labelled counters in memory and prints them in the Prometheus text format. The registry
 * creates each counter family and shares ownership of it with the caller, who then updates it
 * directly without going through the registry. Every family guards its series with its own mutex,
 * while the registry's mutex guards only the map of families. Printing walks both sorted maps, so
 * the output order is stable.
 */
#include "pkg/metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error.h"

namespace pkg::metrics {

namespace {
// Backslashes and line breaks escaped, and double quotes too when `quotes` (label values).
std::string escape(std::string_view text, bool quotes) {
  // A single pass over the input, so the backslashes it adds are not escaped again.
  std::string out;
  for (char c : text) {
    if (quotes && c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string escape_help(std::string_view text) { return escape(text, false); }

std::string escape_label_value(std::string_view value) { return escape(value, true); }

namespace {
// Integral values print without a fraction, as the text format's readers expect ("3", not "3.0").
std::string format_value(double v) {
  // The bound keeps the cast within long long and below 2^53, where doubles hold every integer
  // exactly. So 3.0 prints "3", while 2.5 falls through to the last line.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{}", static_cast<long long>(v));
  // The format spells these "NaN", "+Inf" and "-Inf", whereas fmt would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}
}  // namespace

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

// Ensures each stored key has one value per label name; text() relies on this when it indexes
// values[i].
void CounterVec::check(const std::vector<std::string>& label_values) const {
  if (label_values.size() != label_names_.size())
    throw base::Error(fmt::format("Counter {} expects {} label values, got {}", name_,
                                  label_names_.size(), label_values.size()));
}

void CounterVec::add(const std::vector<std::string>& label_values, double amount) {
  check(label_values);
  if (amount < 0) throw base::Error(fmt::format("Counter {} cannot decrease", name_));
  std::lock_guard lock(mu_);
  // A missing series starts at 0 here, so create() is needed only to show a series before its
  // first increment.
  series_[label_values] += amount;
}

void CounterVec::create(const std::vector<std::string>& label_values) {
  check(label_values);
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing series and its count untouched.
  series_.try_emplace(label_values, 0.0);
}

bool CounterVec::remove(const std::vector<std::string>& label_values) {
  check(label_values);
  std::lock_guard lock(mu_);
  return series_.erase(label_values) > 0;
}

bool CounterVec::has(const std::vector<std::string>& label_values) const {
  std::lock_guard lock(mu_);
  // No count check: a key of the wrong length is simply not found, as none is ever stored.
  return series_.contains(label_values);
}

double CounterVec::value(const std::vector<std::string>& label_values) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(label_values);
  return it == series_.end() ? 0 : it->second;
}

std::string CounterVec::text() const {
  // Built before locking, since name and help are set only in the constructor. A family without
  // series still prints these two lines.
  std::string out =
      fmt::format("# HELP {} {}\n# TYPE {} counter\n", name_, escape_help(help_), name_);
  std::lock_guard lock(mu_);
  for (const auto& [values, v] : series_) {
    out += name_;
    if (!label_names_.empty()) {
      out += '{';
      for (std::size_t i = 0; i < label_names_.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{}=\"{}\"", label_names_[i], escape_label_value(values[i]));
      }
      out += '}';
    }
    out += ' ';
    out += format_value(v);
    out += '\n';
  }
  return out;
}

std::shared_ptr<CounterVec> Registry::new_counter(std::string name, std::string help,
                                                  std::vector<std::string> label_names) {
  // Held across both lookup and insertion, so two threads cannot register the same name.
  std::lock_guard lock(mu_);
  if (counters_.contains(name))
    throw base::Error(fmt::format("Metric {} is already registered", name));
  // The name is copied here because the next line moves it into the map key.
  auto c = std::make_shared<CounterVec>(name, std::move(help), std::move(label_names));
  counters_.emplace(std::move(name), c);
  return c;
}

std::string Registry::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  // Takes each family's mutex while holding the registry's; families do not know the registry, so
  // the reverse order cannot occur.
  for (const auto& [name, c] : counters_) out += c->text();
  return out;
}

}  // namespace pkg::metrics
