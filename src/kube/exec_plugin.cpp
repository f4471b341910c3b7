#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kube/internal.h"

extern char** environ;

namespace kube {

namespace {

using nlohmann::json;

struct CacheEntry {
  ExecCredential credential;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> c;
  return c;
}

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

// The exec'd program's result.
struct RunResult {
  bool not_found = false;
  int exit_code = 0;
  int signal = 0;
  std::string stdout_text;
  std::string spawn_error;
};

// Runs `argv` with `env`; stdin is the terminal when `interactive`, else /dev/null; stdout is
// captured; stderr goes to ours so the plugin can talk to the user.
RunResult run_plugin(const std::string& command, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, bool interactive) {
  RunResult result;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!interactive) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (rc == ENOENT || rc == EACCES || rc == ENOTDIR) {
      result.not_found = true;
    } else {
      result.spawn_error = std::strerror(rc);
    }
    return result;
  }
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      result.stdout_text.append(buffer, static_cast<size_t>(n));
      if (result.stdout_text.size() > (16u << 20)) break;  // a credential is never this large
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = -1;
  }
  return result;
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

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto set_env = [&](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (std::string& entry : env) {
      if (entry.starts_with(prefix)) {
        entry = prefix + value;
        return;
      }
    }
    env.push_back(prefix + value);
  };
  for (const auto& [name, value] : config.env) set_env(name, value);
  set_env("KUBERNETES_EXEC_INFO", info.dump());

  RunResult result = run_plugin(config.command, config.args, env, interactive);
  if (result.not_found) {
    fail(fmt::format("exec: executable {} not found{}", config.command, hint_suffix(config)));
  }
  if (!result.spawn_error.empty()) {
    fail(fmt::format("exec: starting {}: {}{}", config.command, result.spawn_error,
                     hint_suffix(config)));
  }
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
    doc = json::parse(result.stdout_text);
  } catch (const json::exception&) {
    fail(fmt::format("exec: decoding stdout of {}: output is not a JSON ExecCredential",
                     config.command));
  }
  if (!doc.is_object())
    fail(fmt::format("exec: decoding stdout of {}: not an object", config.command));
  std::string api_version = doc.value("apiVersion", "");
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
  if (credential.client_certificate_data.empty() != credential.client_key_data.empty()) {
    fail("exec plugin returned only certificate or key, not both");
  }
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

std::chrono::system_clock::time_point parse_rfc3339(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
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
  std::time_t t = ::timegm(&tm);
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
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
  if (!refresh && it != cache().end()) {
    const ExecCredential& cached = it->second.credential;
    if (!cached.expiration || *cached.expiration > std::chrono::system_clock::now()) return cached;
  }
  ExecCredential credential = run(config);
  cache()[key] = CacheEntry{credential};
  return credential;
}

void clear_exec_credentials() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

}  // namespace kube
