/*
 * Loggers are plain values: deriving one copies the name, sink and pairs, so the parent is
 * unchanged.
 */
#include "pkg/app/logger.h"

#include <cstdio>
#include <mutex>

namespace pkg::app {

Logger Logger::with_name(std::string_view sub) const {
  Logger out = *this;
  out.name_ = name_.empty() ? std::string(sub) : name_ + "." + std::string(sub);
  return out;
}

Logger Logger::with_values(KeyValues kv) const {
  Logger out = *this;
  for (auto& p : kv) out.values_.push_back(std::move(p));
  return out;
}

void Logger::info(std::string_view message, const KeyValues& kv) const {
  if (!sink_) return;
  // Fixed pairs come before the call's own, and a repeated key is printed twice, not replaced.
  KeyValues all = values_;
  all.insert(all.end(), kv.begin(), kv.end());
  sink_(name_, message, all);
}

void Logger::error(const base::Error& err, std::string_view message, const KeyValues& kv) const {
  if (!sink_) return;
  KeyValues all = values_;
  all.insert(all.end(), kv.begin(), kv.end());
  all.emplace_back("error", err.what());
  sink_(name_, message, all);
}

LogSink stderr_sink() {
  return [](std::string_view name, std::string_view message, const KeyValues& kv) {
    // One mutex serves every sink made here, since they share this lambda's static. The line is
    // assembled before locking, so only the write is serialized and threads do not mix their
    // lines.
    static std::mutex mu;
    std::string line(name);
    line += ": ";
    line += message;
    for (const auto& [k, v] : kv) {
      line += ' ';
      line += k;
      line += '=';
      line += v;
    }
    line += '\n';
    std::lock_guard lock(mu);
    std::fputs(line.c_str(), stderr);
  };
}

}  // namespace pkg::app
