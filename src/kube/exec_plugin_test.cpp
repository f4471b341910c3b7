/*
 * Tests credential plugins by running real shell scripts from a temporary directory. The main
 * script records its runs, arguments and request in files and numbers its answers by run, so a
 * test can tell a cached credential from a fresh one by the token. The cache belongs to the
 * process, so tests that run plugins clear it first. A pseudo-terminal covers prompting, and the
 * time parser is checked on its own.
 */
#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "kube/internal.h"
#include "kube/test_support.h"

namespace kube {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Each run first appends a line to COUNT_FILE, so failed runs count too and n is the number of
// this run. Variables choose the behaviour: FAIL exits with 3, CERT answers with a certificate
// pair and no expiry, otherwise token tok-n is printed with EXPIRY. API is the version the answer
// claims, independent of the configured one.
constexpr const char* kPlugin = R"(#!/bin/sh
echo run >> "$COUNT_FILE"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$INFO_FILE"
printf '%s\n' "$@" > "$ARGS_FILE"
n=$(wc -l < "$COUNT_FILE" | tr -d ' ')
if [ -n "$FAIL" ]; then echo "plugin says no" >&2; exit 3; fi
if [ -n "$CERT" ]; then
  printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"clientCertificateData":"CERT-%s","clientKeyData":"KEY"}}' "$API" "$n"
  exit 0
fi
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"tok-%s","expirationTimestamp":"%s"}}' "$API" "$n" "$EXPIRY"
)";

struct PluginFixture {
  TempDir dir;
  // Written through dir, which must be declared first because members are initialised in
  // declaration order.
  std::string script = dir.write("bin/plugin", kPlugin, fs::perms::owner_all);
  ExecConfig config(std::string expiry,
                    std::vector<std::pair<std::string, std::string>> extra = {}) const {
    ExecConfig c;
    c.command = script;
    c.args = {"get-token", "--cluster=sandbox"};
    c.api_version = "client.authentication.k8s.io/v1";
    // Keeps results independent of whether the tests themselves run on a terminal.
    c.interactive_mode = "Never";
    c.install_hint = "Install the plugin with: apt-get install sandbox-auth";
    // The order matters: API sits at index 3, and tests overwrite env[3] to change the version the
    // script answers with.
    c.env = {{"COUNT_FILE", dir.file("count")},
             {"INFO_FILE", dir.file("info")},
             {"ARGS_FILE", dir.file("args")},
             {"API", c.api_version},
             {"EXPIRY", std::move(expiry)}};
    c.env.insert(c.env.end(), extra.begin(), extra.end());
    return c;
  }
  int runs() const {
    // No count file means that the plugin has not run yet.
    if (!fs::exists(dir.file("count"))) return 0;
    std::string text = base::read_file(dir.file("count"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST(ExecPlugin, TokenIsCachedUntilItExpires) {
  clear_exec_credentials();
  PluginFixture f;
  ExecConfig lasting = f.config("2999-01-01T00:00:00Z");
  ExecCredential first = exec_credential(lasting);
  EXPECT_EQ(first.token, "tok-1");
  ASSERT_TRUE(first.expiration);
  // Still tok-1, since a second run would have answered tok-2.
  EXPECT_EQ(exec_credential(lasting).token, "tok-1");
  EXPECT_EQ(f.runs(), 1);
  EXPECT_EQ(base::read_file(f.dir.file("args")), "get-token\n--cluster=sandbox\n");

  // The plugin sees the ExecCredential request in KUBERNETES_EXEC_INFO.
  nlohmann::json info = nlohmann::json::parse(base::read_file(f.dir.file("info")));
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_FALSE(info["spec"].contains("cluster"));

  // A forced refresh runs it again.
  EXPECT_EQ(exec_credential(lasting, true).token, "tok-2");

  // An expired credential is fetched anew on every use.
  ExecConfig expired = f.config("2001-01-01T00:00:00Z");
  // Another EXPIRY gives another cache key, so this config has no entry yet, while the shared
  // count file goes on to 3.
  EXPECT_EQ(exec_credential(expired).token, "tok-3");
  // The entry just stored expired in 2001, so the lookup runs the script again.
  EXPECT_EQ(exec_credential(expired).token, "tok-4");
  EXPECT_EQ(f.runs(), 4);
}

TEST(ExecPlugin, ClusterInfoAndCertificates) {
  clear_exec_credentials();
  PluginFixture f;
  ExecConfig config = f.config("", {{"CERT", "1"}});
  config.api_version = "client.authentication.k8s.io/v1beta1";
  // The script must claim the version that the config now asks for, or the answer would be
  // refused.
  config.env[3].second = config.api_version;
  config.provide_cluster_info = true;
  config.cluster = {{"server", "https://127.0.0.1:6443"}, {"config", {{"audience", "x"}}}};
  ExecCredential credential = exec_credential(config);
  EXPECT_EQ(credential.client_certificate_data, "CERT-1");
  EXPECT_EQ(credential.client_key_data, "KEY");
  // The CERT branch prints no timestamp, so the pair has no expiry.
  EXPECT_FALSE(credential.expiration);
  nlohmann::json info = nlohmann::json::parse(base::read_file(f.dir.file("info")));
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://127.0.0.1:6443");
  EXPECT_EQ(info["spec"]["cluster"]["config"]["audience"], "x");
}

TEST(ExecPlugin, FailuresNameThePluginAndItsInstallHint) {
  clear_exec_credentials();
  PluginFixture f;
  const std::string hint = "\n\nInstall the plugin with: apt-get install sandbox-auth";
  try {
    // The script's own words go to the inherited stderr, so the expected error has just the exit
    // code and the hint.
    exec_credential(f.config("", {{"FAIL", "1"}}));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "getting credentials: exec: executable " + f.script +
                               " failed with exit code 3" + hint);
  }
  ExecConfig missing = f.config("");
  missing.command = f.dir.file("bin/absent-plugin");
  try {
    exec_credential(missing);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "getting credentials: exec: executable " + missing.command + " not found" + hint);
  }
  // Output for another API version is refused.
  ExecConfig mismatch = f.config("");
  // Only the script's answer changes here; the configured version stays v1.
  mismatch.env[3].second = "client.authentication.k8s.io/v1beta1";
  try {
    exec_credential(mismatch);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "getting credentials: exec plugin is configured to use API version "
              "client.authentication.k8s.io/v1, plugin returned version "
              "client.authentication.k8s.io/v1beta1");
  }
  // With a terminal on standard input Always would be accepted and the plugin would run, so this
  // case needs input that is not one.
  if (::isatty(0) != 1) {
    ExecConfig always = f.config("");
    always.interactive_mode = "Always";
    try {
      exec_credential(always);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(),
                "getting credentials: exec plugin cannot support interactive mode: standard input "
                "is not a terminal");
    }
  }
}

TEST(ExecPlugin, InteractivePluginReadsTheTerminal) {
  clear_exec_credentials();
  // A pseudo-terminal stands in for the user's terminal on our standard input.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // What is written to master arrives here as typed input. O_NOCTTY keeps the pair from becoming
  // the test process's controlling terminal.
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string typed = "s3cret\n";
  // Typed ahead: the line waits in the terminal until the first script reads it.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  TempDir dir;
  std::string script = dir.write("bin/prompting-plugin", R"(#!/bin/sh
[ -t 0 ] || { echo "stdin is not a terminal" >&2; exit 4; }
printf '%s' "$KUBERNETES_EXEC_INFO" > "$INFO_FILE"
read -r answer
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"tok-%s"}}' "$answer"
)",
                                 fs::perms::owner_all);
  ExecConfig config;
  config.command = script;
  config.api_version = "client.authentication.k8s.io/v1";
  config.env = {{"INFO_FILE", dir.file("info")}};
  // Keeps the real standard input so that it can be put back after the loop.
  int saved = ::dup(0);
  ::dup2(slave, 0);
  std::string token, error;
  for (std::string mode : {"Always", "IfAvailable"}) {
    config.interactive_mode = mode;
    try {
      token += exec_credential(config, true).token + ";";
    } catch (const base::Error& e) {
      // Kept for a check after the loop, so that a plugin error does not skip restoring standard
      // input.
      error = e.message();
    }
    if (mode == "Always") {
      // The first script has used up its line, so the second run needs another.
      ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
  }
  ::dup2(saved, 0);
  ::close(saved);
  ::close(slave);
  ::close(master);
  EXPECT_EQ(error, "");
  EXPECT_EQ(token, "tok-s3cret;tok-s3cret;");
  nlohmann::json info = nlohmann::json::parse(base::read_file(dir.file("info")));
  // The file holds the last run's request, the IfAvailable one, which found a terminal.
  EXPECT_EQ(info["spec"]["interactive"], true);
}

TEST(ExecPlugin, ParsesRfc3339) {
  using namespace std::chrono;
  auto t = parse_rfc3339("2026-12-20T22:00:00Z");
  EXPECT_EQ(duration_cast<seconds>(t.time_since_epoch()).count(), 1797804000);
  // 23:30 at an hour and a half ahead of UTC is 22:00 UTC, the same instant as t.
  EXPECT_EQ(parse_rfc3339("2026-12-20T23:30:00+01:30"), t);
  EXPECT_EQ(parse_rfc3339("2026-12-20T22:00:00.5Z") - t, milliseconds(500));
  // Refused for the space in place of the T; the next text is refused for its missing zone.
  EXPECT_THROW(parse_rfc3339("2026-12-20 22:00:00"), base::Error);
  EXPECT_THROW(parse_rfc3339("2026-12-20T22:00:00"), base::Error);
}

}  // namespace
}  // namespace kube
