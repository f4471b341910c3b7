/*
 * Checks how kubeconfig text, files on disk, environment variables and a pod's service account
 * files turn into connection settings, a namespace or an exact error text. Tests build a
 * ClientConfig either from text or from loading rules, then ask it for the raw merged data, the
 * resolved RestConfig or the namespace. Tests that depend on the environment declare a CleanEnv
 * first and layer their own variables and files on top, so the order of those declarations
 * matters. Inputs live in temporary folders, and error texts are mostly compared whole, which
 * makes the wording part of the tested behaviour.
 */
#include "kube/kubeconfig.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "kube/internal.h"
#include "kube/test_support.h"

namespace kube {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Shares the names "shared" and "alice" with kFileB but gives them other values, so a test can
// tell which file an entry came from. The cluster only-a is named by no context and shows up only
// in the merged data.
constexpr const char* kFileA = R"(apiVersion: v1
kind: Config
current-context: ctx-a
clusters:
- name: shared
  cluster:
    server: https://a.example:6443
- name: only-a
  cluster:
    server: https://only-a.example
users:
- name: alice
  user:
    token: token-a
contexts:
- name: ctx-a
  context:
    cluster: shared
    user: alice
    namespace: apps
)";

// Its context uses a cluster and a user that kFileA lacks, a user name and password instead of a
// token, and no namespace. That last gap is what the tests of namespace defaults rely on.
constexpr const char* kFileB = R"(apiVersion: v1
kind: Config
current-context: ctx-b
clusters:
- name: shared
  cluster:
    server: https://b.example:6443
- name: only-b
  cluster:
    server: https://only-b.example
users:
- name: alice
  user:
    token: token-b
- name: bob
  user:
    username: bob
    password: secret
contexts:
- name: ctx-b
  context:
    cluster: only-b
    user: bob
)";

// Keeps the test independent of the machine's own kubeconfig and service account.
struct CleanEnv {
  ScopedEnv kubeconfig{"KUBECONFIG", std::nullopt};
  ScopedEnv host{"KUBERNETES_SERVICE_HOST", std::nullopt};
  ScopedEnv port{"KUBERNETES_SERVICE_PORT", std::nullopt};
  ScopedEnv pod_ns{"POD_NAMESPACE", std::nullopt};
  TempDir home;
  // Must stay below home: members are initialized in declaration order and this one uses home's
  // path. On destruction the order reverses, so the variable is dealt with before the folder
  // object goes.
  ScopedEnv home_env{"HOME", home.path()};
};

TEST(Kubeconfig, KubeconfigListMergesWithFirstFileWinning) {
  CleanEnv env;
  TempDir dir;
  std::string a = dir.write("a.yaml", kFileA);
  std::string b = dir.write("b.yaml", kFileB);
  // The value splits into four pieces: a.yaml, an empty one between the two colons, missing.yaml
  // and b.yaml. The empty piece doesn't count, so three paths remain below; the missing file keeps
  // its place and is passed over without an error when loading.
  ScopedEnv list("KUBECONFIG", a + "::" + dir.file("missing.yaml") + ":" + b);

  LoadingRules rules = LoadingRules::from_environment();
  ASSERT_EQ(rules.precedence.size(), 3u);
  // raw_config gives the merge itself, before a context is picked, so entries that no chosen
  // context refers to can be checked too.
  Kubeconfig merged = ClientConfig::deferred(rules).raw_config();
  EXPECT_EQ(merged.current_context, "ctx-a");
  EXPECT_EQ(merged.clusters.at("shared").server, "https://a.example:6443");
  EXPECT_EQ(merged.users.at("alice").token, "token-a");
  EXPECT_TRUE(merged.clusters.contains("only-a"));
  EXPECT_TRUE(merged.clusters.contains("only-b"));
  EXPECT_TRUE(merged.users.contains("bob"));

  // Follows current-context ctx-a to cluster shared and user alice. Both names exist in both
  // files, so the host and token show that the first file's values survive into the resolved
  // settings.
  RestConfig config = ClientConfig::deferred(rules).rest_config();
  EXPECT_EQ(config.host, "https://a.example:6443");
  EXPECT_EQ(config.bearer_token, "token-a");
  EXPECT_EQ(ClientConfig::deferred(rules).namespace_name(), "apps");

  // A context override picks a context of the second file; its namespace defaults.
  ClientConfig other = ClientConfig::deferred(rules, ConfigOverrides{.context = "ctx-b"});
  RestConfig b_config = other.rest_config();
  EXPECT_EQ(b_config.host, "https://only-b.example");
  EXPECT_EQ(b_config.username, "bob");
  EXPECT_EQ(b_config.password, "secret");
  // Bob has no token of his own; an empty value shows that alice's token from the merged users
  // does not leak into another context.
  EXPECT_TRUE(b_config.bearer_token.empty());
  EXPECT_EQ(other.namespace_name(), "default");
}

// With KUBECONFIG cleared, the rules fall back to .kube/config under HOME. An explicit path then
// takes over although the default file still exists: the host changes from kFileB's to kFileA's.
TEST(Kubeconfig, DefaultFileAndExplicitFile) {
  CleanEnv env;
  env.home.write(".kube/config", kFileB);
  EXPECT_EQ(ClientConfig::deferred(LoadingRules::from_environment()).rest_config().host,
            "https://only-b.example");

  TempDir dir;
  LoadingRules rules = LoadingRules::from_environment();
  rules.explicit_path = dir.write("explicit.yaml", kFileA);
  EXPECT_EQ(ClientConfig::deferred(rules).rest_config().host, "https://a.example:6443");
}

TEST(Kubeconfig, RelativePathsResolveAgainstTheFilesFolder) {
  CleanEnv env;
  TempDir dir;
  dir.write("conf/ca.pem", "CA");
  dir.write("conf/certs/client.pem", "CERT");
  dir.write("conf/certs/client.key", "KEY");
  // The trailing newline is deliberate: the token read from this file must come out as
  // "file-token" without it, since it would otherwise end up in the credential.
  dir.write("conf/token", "file-token\n");
  std::string path = dir.write("conf/config", R"(
current-context: c
clusters:
- name: k
  cluster:
    server: https://k.example
    certificate-authority: ca.pem
users:
- name: u
  user:
    client-certificate: certs/client.pem
    client-key: ./certs/client.key
    tokenFile: token
- name: plugin-on-path
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: get-token, interactiveMode: Never}
- name: plugin-relative
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: bin/get-token, interactiveMode: Never}
contexts:
- name: c
  context: {cluster: k, user: u}
)");
  Kubeconfig config = load_kubeconfig_file(path);
  // The loader yields cleaned paths, for instance ./certs/client.key becomes certs/client.key
  // under the file's folder, so the expected prefix is normalized in the same way before
  // comparing.
  std::string base = std::filesystem::path(dir.path()).lexically_normal().string() + "/conf/";
  EXPECT_EQ(config.clusters.at("k").certificate_authority, base + "ca.pem");
  EXPECT_EQ(config.users.at("u").client_certificate, base + "certs/client.pem");
  EXPECT_EQ(config.users.at("u").client_key, base + "certs/client.key");
  EXPECT_EQ(config.users.at("u").token_file, base + "token");
  // A command without a slash stays as written, to be looked up on PATH. One with a slash, such as
  // bin/get-token, is joined to the kubeconfig's folder like the other relative paths.
  EXPECT_EQ(config.users.at("plugin-on-path").exec->command, "get-token");
  EXPECT_EQ(config.users.at("plugin-relative").exec->command, base + "bin/get-token");

  RestConfig rest = direct_rest_config(config, {});
  EXPECT_EQ(rest.ca_file, base + "ca.pem");
  EXPECT_EQ(rest.cert_file, base + "certs/client.pem");
  // The token file is read while resolving, yet its path is carried along as well, whereas the CA
  // and certificate are checked here as paths.
  EXPECT_EQ(rest.bearer_token, "file-token");
  EXPECT_EQ(rest.bearer_token_file, base + "token");
}

TEST(Kubeconfig, InlineDataIsDecodedAndExecGetsClusterInfo) {
  std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The text goes through fmt::format, so literal YAML braces are doubled and the three single
  // pairs take the encoded CA, certificate and key in that order.
  std::string text =
      fmt::format(R"(
current-context: c
clusters:
- name: k
  cluster:
    server: 127.0.0.1:6443
    certificate-authority-data: {}
    tls-server-name: kube.test
    proxy-url: http://proxy.test:3128
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {{audience: sandbox}}
users:
- name: u
  user:
    client-certificate-data: {}
    client-key-data: {}
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: plugin
      args: [--flag, "2"]
      env: [{{name: A, value: b}}]
      installHint: install the plugin
      provideClusterInfo: true
contexts:
- name: c
  context: {{cluster: k, user: u, namespace: team}}
)",
                  base::base64_encode(ca), base::base64_encode("CERT"), base::base64_encode("KEY"));
  ClientConfig client = ClientConfig::from_text(text);
  RestConfig rest = client.rest_config();
  EXPECT_EQ(rest.host, "https://127.0.0.1:6443");
  EXPECT_EQ(rest.ca_data, ca);
  EXPECT_EQ(rest.cert_data, "CERT");
  EXPECT_EQ(rest.key_data, "KEY");
  EXPECT_EQ(rest.tls_server_name, "kube.test");
  EXPECT_EQ(rest.proxy_url, "http://proxy.test:3128");
  // Must be an ASSERT, because the lines after it dereference exec.
  ASSERT_TRUE(rest.exec);
  EXPECT_EQ(rest.exec->args, (std::vector<std::string>{"--flag", "2"}));
  EXPECT_EQ(rest.exec->env.at(0), (std::pair<std::string, std::string>{"A", "b"}));
  EXPECT_EQ(rest.exec->install_hint, "install the plugin");
  // The text sets no interactiveMode. Under v1beta1 that defaults to IfAvailable, while the same
  // omission under v1 is an error, as a case in ErrorTexts shows.
  EXPECT_EQ(rest.exec->interactive_mode, "IfAvailable");
  EXPECT_EQ(rest.exec->cluster["server"], "https://127.0.0.1:6443");
  // Cluster information is present because provideClusterInfo is true. It carries the CA in base64
  // again, unlike rest.ca_data, which holds the decoded bytes.
  EXPECT_EQ(rest.exec->cluster["certificate-authority-data"], base::base64_encode(ca));
  // The cluster extension named client.authentication.k8s.io/exec is what reaches the plugin as
  // config.
  EXPECT_EQ(rest.exec->cluster["config"]["audience"], "sandbox");
  EXPECT_EQ(client.namespace_name(), "team");
}

TEST(Kubeconfig, ErrorTexts) {
  CleanEnv env;
  TempDir dir;
  std::string missing_ca = dir.file("nope/ca.pem");
  struct Case {
    const char* name;
    std::string text;
    ConfigOverrides overrides;
    std::string error;
  };
  const std::string empty_config =
      "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
      "environment variable";
  // A context whose cluster and user are both absent counts as empty configuration, just like
  // empty text. Missing overrides are reported without the "invalid configuration" prefix, and two
  // problems found together are joined in square brackets.
  std::vector<Case> cases = {
      {"empty", "", {}, empty_config},
      {"context naming a missing cluster",
       "current-context: c\ncontexts:\n- name: c\n  context: {cluster: gone, user: u}\n",
       {},
       empty_config},
      {"context override missing", kFileA, {.context = "nope"}, "context \"nope\" does not exist"},
      {"user override missing", kFileA, {.user = "carol"}, "auth info \"carol\" does not exist"},
      {"cluster override missing", kFileA, {.cluster = "x"}, "cluster \"x\" does not exist"},
      {"current context missing",
       "current-context: gone\nclusters:\n- name: k\n  cluster: {server: https://k}\n",
       {},
       "invalid configuration: [context was not found for specified context: gone, cluster has no "
       "server defined]"},
      {"cluster without server",
       "current-context: c\nclusters:\n- name: k\n  cluster: {tls-server-name: x}\ncontexts:\n- "
       "name: c\n  context: {cluster: k}\n",
       {},
       "invalid configuration: no server found for cluster \"k\""},
      {"unreadable CA file",
       "current-context: c\nclusters:\n- name: k\n  cluster: {server: https://k, "
       "certificate-authority: " +
           missing_ca + "}\ncontexts:\n- name: c\n  context: {cluster: k}\n",
       {},
       "invalid configuration: unable to read certificate-authority " + missing_ca +
           " for k due to open " + missing_ca + ": no such file or directory"},
      {"certificate without key",
       "current-context: c\nclusters:\n- name: k\n  cluster: {server: https://k}\nusers:\n- name: "
       "u\n  user: {client-certificate-data: Q0VSVA==}\ncontexts:\n- name: c\n  context: {cluster: "
       "k, user: u}\n",
       {},
       "invalid configuration: client-key-data or client-key must be specified for u to use the "
       "clientCert authentication method."},
      {"exec without command",
       "current-context: c\nclusters:\n- name: k\n  cluster: {server: https://k}\nusers:\n- name: "
       "u\n  user: {exec: {apiVersion: client.authentication.k8s.io/v1, interactiveMode: "
       "Never}}\ncontexts:\n- name: c\n  "
       "context: {cluster: k, user: u}\n",
       {},
       "invalid configuration: command must be specified for u to use exec authentication plugin"},
      {"v1 exec plugin without interactive mode",
       "current-context: c\nclusters:\n- name: k\n  cluster: {server: https://k}\nusers:\n- name: "
       "u\n  user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: p}}\ncontexts:\n- "
       "name: c\n  context: {cluster: k, user: u}\n",
       {},
       "invalid configuration: interactiveMode must be specified for u to use exec authentication "
       "plugin"},
      {"auth provider",
       "current-context: c\nclusters:\n- name: k\n  cluster: {server: https://k}\nusers:\n- name: "
       "u\n  user: {auth-provider: {name: gcp}}\ncontexts:\n- name: c\n  context: {cluster: k, "
       "user: u}\n",
       {},
       "no Auth Provider found for name \"gcp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ClientConfig::from_text(c.text, c.overrides).rest_config();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // The empty-config error is recognisable, the others are not.
  try {
    ClientConfig::from_text("").rest_config();
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_empty_config_error(e));
  }

  // Deferred loading: no files at all, a missing explicit file, a malformed file.
  try {
    ClientConfig::deferred(LoadingRules::from_environment()).rest_config();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), empty_config);
  }
  LoadingRules explicit_rules;
  // A file named explicitly has to exist, unlike an entry of the KUBECONFIG list, which may be
  // missing.
  explicit_rules.explicit_path = dir.file("missing.yaml");
  try {
    ClientConfig::deferred(explicit_rules).rest_config();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "stat " + dir.file("missing.yaml") + ": no such file or directory");
  }
  LoadingRules bad_rules;
  bad_rules.explicit_path = dir.write("bad.yaml", "clusters: [\n");
  try {
    ClientConfig::deferred(bad_rules).rest_config();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // Only the start is compared, since what follows is the YAML parser's own complaint.
    EXPECT_TRUE(
        e.message().starts_with("error loading config file \"" + bad_rules.explicit_path + "\": "))
        << e.message();
  }
  LoadingRules bad_base64;
  // The data is quoted because a plain YAML scalar cannot start with @. As @ is outside the base64
  // alphabet, decoding stops at byte 0, and the error comes from loading, before the lack of a
  // context matters.
  bad_base64.explicit_path = dir.write(
      "b64.yaml", "clusters:\n- name: k\n  cluster: {certificate-authority-data: '@@@@'}\n");
  try {
    ClientConfig::deferred(bad_base64).rest_config();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "error loading config file \"" + bad_base64.explicit_path +
                               "\": illegal base64 data at input byte 0");
  }
  // A token file that cannot be read.
  try {
    ClientConfig::from_text(
        "current-context: c\nclusters:\n- name: k\n  cluster: {server: "
        "https://k}\nusers:\n- name: u\n  user: {tokenFile: " +
        dir.file("tok") + "}\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n")
        .rest_config();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "open " + dir.file("tok") + ": no such file or directory");
  }
}

TEST(Kubeconfig, InClusterFallback) {
  CleanEnv env;
  TempDir sa;
  InClusterPaths paths{sa.write("token", "pod-token\n"), sa.write("ca.crt", "CA"),
                       sa.write("namespace", "pod-ns\n")};
  LoadingRules rules = LoadingRules::from_environment();

  // Without the service variables there is no in-cluster configuration.
  EXPECT_FALSE(in_cluster_possible(paths));
  // The service account files exist at this point, so the failure shows that files alone are not
  // enough without the two service variables.
  EXPECT_THROW(ClientConfig::deferred(rules, {}, paths).rest_config(), base::Error);
  try {
    in_cluster_config(paths);
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
              "KUBERNETES_SERVICE_PORT must be defined");
  }

  {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
    ClientConfig config = ClientConfig::deferred(rules, {}, paths);
    RestConfig rest = config.rest_config();
    EXPECT_EQ(rest.host, "https://[fd00::1]:443");
    EXPECT_EQ(rest.bearer_token, "pod-token");
    EXPECT_EQ(rest.ca_file, paths.ca_file);
    EXPECT_EQ(config.namespace_name(), "pod-ns");
    {
      ScopedEnv pod_ns("POD_NAMESPACE", "from-env");
      // The same ClientConfig answered "pod-ns" a moment ago, so POD_NAMESPACE is consulted at the
      // time of the call and beats the service account's namespace file.
      EXPECT_EQ(config.namespace_name(), "from-env");
    }

    // A usable kubeconfig wins over the service account; its implied namespace does not.
    env.home.write(".kube/config", kFileB);
    ClientConfig with_file = ClientConfig::deferred(LoadingRules::from_environment(), {}, paths);
    EXPECT_EQ(with_file.rest_config().host, "https://only-b.example");
    // The context of kFileB names no namespace, so the pod's is used instead of "default". Once
    // kFileA replaces the file, its explicit "apps" wins over the pod's.
    EXPECT_EQ(with_file.namespace_name(), "pod-ns");
    env.home.write(".kube/config", kFileA);
    EXPECT_EQ(ClientConfig::deferred(LoadingRules::from_environment(), {}, paths).namespace_name(),
              "apps");
  }
}

}  // namespace
}  // namespace kube
