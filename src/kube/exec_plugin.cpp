/*
 * Obtains Kubernetes credentials by running an external command and remembers the answer for the
 * whole process. exec_credential takes one lock, looks the config up in the cache and otherwise
 * calls run, which settles interactivity, builds the environment, starts the command and checks
 * what it printed. A result enters the cache only after those checks have passed, because a
 * failure leaves by exception. Expiry times go through parse_rfc3339, and a credential without one
 * is reused until a refresh or a clear.
 */
#include "kube/exec_plugin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"
#include "kube/internal.h"
#include "proc/process.h"

namespace kube {

namespace {

using nlohmann::json;

struct CacheEntry {
  ExecCredential credential;
};

// Guards cache(). Both are function-local statics, so they are built on first use and do not
// depend on the order in which other globals are initialised.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> c;
  return c;
}

// Serialises the settings that can change a plugin's answer into one string. nlohmann objects keep
// their keys sorted, so equal configs give equal text, while a changed argument or variable gets
// an entry of its own. The install hint is left out because it serves error texts.
std::string cache_key(const ExecConfig& config) {
  json key = {{"command", config.command},
              {"args", config.args},
              {"env", json(config.env)},
              {"apiVersion", config.api_version},
              {"cluster", config.cluster},
              {"interactive", config.interactive_mode},
              {"provide", config.provide_cluster_info}};
  return key.dump();
}

// A credential is never this large; a plugin printing more is stopped.
constexpr size_t kMaxCredentialOutput = 16u << 20;

// Runs the plugin with `env`; stdin is the terminal when `interactive`, else /dev/null; stdout is
// captured; stderr is ours so the plugin can talk to the user.
proc::ExitState run_plugin(const ExecConfig& config, std::vector<std::string> env, bool interactive,
                           std::string& stdout_text, bool& too_large) {
  proc::Command command{.name = config.command,
                        .args = config.args,
                        .env = std::move(env),
                        .inherit_stdin = interactive,
                        .inherit_stderr = true};
  // Both captured references are locals of run and outlive proc::run. The limit is tested after
  // the append, so the text may pass 16 MiB by part of a chunk before the throw.
  command.stdout_writer = [&stdout_text, &too_large](std::string_view chunk) {
    stdout_text.append(chunk);
    if (stdout_text.size() > kMaxCredentialOutput) {
      // Set before the throw so that run can tell this error from a failed start; both reach it as
      // base::Error.
      too_large = true;
      throw base::Error("output too large");
    }
  };
  return proc::run(command);
}

std::string hint_suffix(const ExecConfig& config) {
  return config.install_hint.empty() ? "" : "\n\n" + config.install_hint;
}

[[noreturn]] void fail(const std::string& text) {
  throw base::Error("getting credentials: " + text);
}

ExecCredential run(const ExecConfig& config) {
  bool stdin_tty = ::isatty(0) == 1;
  bool interactive = false;
  // An unset mode counts as IfAvailable. Always demands a terminal and fails without one,
  // IfAvailable follows what standard input is, and other values, Never among them, leave the
  // plugin without input.
  const std::string& mode =
      config.interactive_mode.empty() ? "IfAvailable" : config.interactive_mode;
  if (mode == "Always") {
    if (!stdin_tty) {
      fail("exec plugin cannot support interactive mode: standard input is not a terminal");
    }
    interactive = true;
  } else if (mode == "IfAvailable") {
    interactive = stdin_tty;
  }

  json info = {{"apiVersion", config.api_version},
               {"kind", "ExecCredential"},
               {"spec", {{"interactive", interactive}}}};
  if (config.provide_cluster_info && !config.cluster.empty())
    info["spec"]["cluster"] = config.cluster;

  std::vector<std::string> extra;
  for (const auto& [name, value] : config.env) extra.push_back(name + "=" + value);
  extra.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
  std::vector<std::string> env = proc::extend_env(proc::inherit_env(), extra);

  // A program that is absent or cannot be executed is "not found", with the install hint.
  try {
    // Looked up before the start so that a missing program gets its own message instead of the
    // general "starting" one.
    proc::look_path(config.command);
  } catch (const base::Error&) {
    fail(fmt::format("exec: executable {} not found{}", config.command, hint_suffix(config)));
  }
  std::string stdout_text;
  bool too_large = false;
  proc::ExitState result;
  try {
    result = run_plugin(config, std::move(env), interactive, stdout_text, too_large);
  } catch (const base::Error& e) {
    if (too_large) {
      fail(fmt::format("exec: decoding stdout of {}: output too large", config.command));
    }
    fail(fmt::format("exec: starting {}: {}{}", config.command, e.message(), hint_suffix(config)));
  }
  // Tested before the exit code, so a killed plugin is reported by its signal whatever exit_code
  // holds.
  if (result.signal != 0) {
    fail(fmt::format("exec: executable {} was killed by signal {}{}", config.command, result.signal,
                     hint_suffix(config)));
  }
  if (result.exit_code != 0) {
    fail(fmt::format("exec: executable {} failed with exit code {}{}", config.command,
                     result.exit_code, hint_suffix(config)));
  }

  json doc;
  try {
    doc = json::parse(stdout_text);
  } catch (const json::exception&) {
    fail(fmt::format("exec: decoding stdout of {}: output is not a JSON ExecCredential",
                     config.command));
  }
  if (!doc.is_object())
    fail(fmt::format("exec: decoding stdout of {}: not an object", config.command));
  std::string api_version = doc.value("apiVersion", "");
  // The versions must match exactly: v1 configured and v1beta1 returned is an error. A missing
  // apiVersion reads as an empty string.
  if (api_version != config.api_version) {
    fail(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                     config.api_version, api_version));
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    fail("exec plugin didn't return a status field");
  }
  ExecCredential credential;
  credential.token = status->value("token", "");
  credential.client_certificate_data = status->value("clientCertificateData", "");
  credential.client_key_data = status->value("clientKeyData", "");
  if (credential.token.empty() && credential.client_certificate_data.empty() &&
      credential.client_key_data.empty()) {
    fail("exec plugin didn't return a token or cert/key pair");
  }
  // The two tests differ when exactly one half is present. Such an answer is refused even if a
  // token came with it.
  if (credential.client_certificate_data.empty() != credential.client_key_data.empty()) {
    fail("exec plugin returned only certificate or key, not both");
  }
  // Without a timestamp expiration stays unset, which exec_credential takes as no expiry.
  std::string expiry = status->value("expirationTimestamp", "");
  if (!expiry.empty()) {
    try {
      credential.expiration = parse_rfc3339(expiry);
    } catch (const base::Error& e) {
      fail(fmt::format("exec: decoding stdout of {}: expirationTimestamp: {}", config.command,
                       e.message()));
    }
  }
  return credential;
}

}  // namespace

// Reads the date and time as if they were UTC, then an optional fraction, then a mandatory zone,
// with pos moving past each part. The zone's offset is subtracted at the end.
std::chrono::system_clock::time_point parse_rfc3339(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  // The %n count must be 19, the length of "2026-01-02T15:04:05". "2026-1-2T15:04:05" also fills
  // the six fields but stops at 17 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19) {
    throw base::errorf("parsing time \"{}\" as RFC 3339: cannot parse", text);
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC; mktime would apply the process's local zone.
  std::time_t t = ::timegm(&tm);
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Nanoseconds per unit of the first digit: ".25" adds 2 * 100000000 and 5 * 10000000, which is
    // 250 ms. After nine digits the scale is 0, so further digits are read but add nothing.
    long long scale = 100000000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      fraction += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) {
      throw base::errorf("parsing time \"{}\" as RFC 3339: bad offset", text);
    }
    // "+01:30" gives 5400 seconds, and subtracting them turns 23:30 local time into 22:00 UTC.
    offset = (oh * 3600L + om * 60L) * (text[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    throw base::errorf("parsing time \"{}\" as RFC 3339: missing time zone", text);
  }
  if (pos != text.size()) throw base::errorf("parsing time \"{}\" as RFC 3339: extra text", text);
  // Past the clock's range (year 2262) the time is as good as never.
  constexpr std::time_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      86400;
  if (t - offset > kMax) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(t - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

ExecCredential exec_credential(const ExecConfig& config, bool refresh) {
  // One lock for all plugins: runs are rare and a second caller should reuse the first's result.
  std::lock_guard lock(cache_mutex());
  std::string key = cache_key(config);
  auto it = cache().find(key);
  // A refresh skips the cached entry but still stores its result below, so later callers get the
  // renewed credential.
  if (!refresh && it != cache().end()) {
    const ExecCredential& cached = it->second.credential;
    // An expiry equal to the current time already counts as expired.
    if (!cached.expiration || *cached.expiration > std::chrono::system_clock::now()) return cached;
  }
  ExecCredential credential = run(config);
  // Not reached when run throws, so a failed refresh leaves the older entry in place.
  cache()[key] = CacheEntry{credential};
  return credential;
}

// Takes the same lock as exec_credential and therefore waits for a plugin that is still running.
void clear_exec_credentials() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

}  // namespace kube
