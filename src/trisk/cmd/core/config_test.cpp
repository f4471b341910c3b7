/*
 * Checks how flags, environment variables and kubeconfig text turn into a client configuration, a
 * default namespace and clients. The first tests write a kubeconfig with two contexts to a
 * temporary folder and connect the factory to the flag objects through callbacks. The last ones
 * put a fixed configuration and an in-memory store in their place, and check how many clients are
 * built, the single target notice and the error texts. A test between them covers the one-line
 * node summary whose form appears in that notice.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/error.h"
#include "kube/memstore/store.h"
#include "kube/test_support.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/namespace_flags.h"

namespace trisk::cmd::core {
namespace {

namespace fs = std::filesystem;

using kube::testing::ScopedEnv;

constexpr const char* kKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- name: c1
  cluster:
    server: https://127.0.0.1:6443
    insecure-skip-tls-verify: true
- name: c2
  cluster:
    server: https://127.0.0.2:6443
    insecure-skip-tls-verify: true
users:
- name: u1
  user:
    token: abc
contexts:
- name: ctx-dev
  context: {cluster: c1, user: u1, namespace: dev}
- name: ctx-plain
  context: {cluster: c2, user: u1}
current-context: ctx-dev
)";

// A config factory wired to the three flags the way the command tree wires it, in an environment
// with no kubeconfig of the user's.
class ConfigFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process reuse the path, and TearDown empties it between them.
    dir_ = fs::temp_directory_path() / ("core-config-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home");
    file_ = (dir_ / "config").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(file_) << kKubeconfig;
    // The callbacks read the flags when the factory calls them, not now, so a test can set a flag
    // after SetUp and still see it take effect.
    factory_.configure_path_resolver([this] { return flags_.path->value(); });
    factory_.configure_context_resolver([this] { return flags_.context->value(); });
    factory_.configure_yaml_resolver([this] { return flags_.yaml->value(); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string file_;
  // These guards are declared above flags_ and factory_, so the variables are already cleared when
  // those two are built. Tests that call setenv directly keep to the variables listed here; a test
  // that sets another one needs a guard for it too.
  ScopedEnv home_{"HOME", std::nullopt};
  ScopedEnv kubeconfig_{"KUBECONFIG", std::nullopt};
  ScopedEnv service_host_{"KUBERNETES_SERVICE_HOST", std::nullopt};
  ScopedEnv service_port_{"KUBERNETES_SERVICE_PORT", std::nullopt};
  ScopedEnv jex_kubeconfig_{"JEX_KUBECONFIG", std::nullopt};
  ScopedEnv jex_context_{"JEX_KUBECONFIG_CONTEXT", std::nullopt};
  ScopedEnv jex_yaml_{"JEX_KUBECONFIG_YAML", std::nullopt};
  ScopedEnv jex_ns_{"JEX_NAMESPACE", std::nullopt};
  KubeconfigFlags flags_{"jex"};
  ConfigFactoryImpl factory_;
};

TEST_F(ConfigFactoryTest, VariablesFillUnsetFlagsAndTheContextChoosesTheNamespace) {
  // This home folder is empty, so no kubeconfig can be picked up from the default place under it.
  setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(flags_.path->env_variable_key(), "JEX_KUBECONFIG");
  EXPECT_EQ(flags_.yaml->env_variable_key(), "JEX_KUBECONFIG_YAML");

  setenv("JEX_KUBECONFIG", file_.c_str(), 1);
  EXPECT_EQ(factory_.rest_config().host, "https://127.0.0.1:6443");
  // No context is named yet, so the file's current-context, ctx-dev, decides.
  EXPECT_EQ(factory_.default_namespace(), "dev");

  // A context without a namespace gives "default"; the flag beats the variable.
  setenv("JEX_KUBECONFIG_CONTEXT", "ctx-dev", 1);
  flags_.context->set("ctx-plain");
  EXPECT_EQ(factory_.default_namespace(), "default");
  EXPECT_EQ(factory_.rest_config().host, "https://127.0.0.2:6443");
}

TEST_F(ConfigFactoryTest, InlineYamlIgnoresContextAndFillsThePlaceholder) {
  std::string yaml = std::string(kKubeconfig);
  yaml.replace(yaml.find("127.0.0.1:6443"), 14, "${TRISK_KUBERNETES_SERVICE_HOST_PORT}");
  flags_.yaml->set(yaml);
  flags_.context->set("ctx-plain");
  flags_.path->set("/does/not/exist");
  setenv("KUBERNETES_SERVICE_HOST", "fd00::10", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  // An IPv6 address needs brackets in a URL, since its own colons would run into the one before
  // the port.
  EXPECT_EQ(factory_.rest_config().host, "https://[fd00::10]:443");
  EXPECT_EQ(factory_.default_namespace(), "dev");

  // The YAML flag is not set again, so the new host shows that the placeholder is filled on each
  // call. An IPv4 address gets no brackets.
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  EXPECT_EQ(factory_.rest_config().host, "https://10.0.0.1:443");
}

TEST_F(ConfigFactoryTest, RateLimitsApplyOnlyWithPositiveQps) {
  flags_.path->set(file_);
  factory_.configure_client(1000, 1000);
  auto config = factory_.rest_config();
  EXPECT_EQ(config.qps, 1000);
  EXPECT_EQ(config.burst, 1000);

  // With one of the two values at zero neither is applied: the effective limits are both defaults,
  // and the 77 does not survive on its own.
  factory_.configure_client(77, 0);
  config = factory_.rest_config();
  EXPECT_EQ(kube::effective_rate_limits(config),
            std::make_pair(kube::kDefaultQps, kube::kDefaultBurst));
}

TEST_F(ConfigFactoryTest, MissingConfigurationGetsTheHint) {
  setenv("HOME", (dir_ / "home").c_str(), 1);
  try {
    factory_.rest_config();
    // FAIL returns from the test instead of throwing, so the handler below cannot mistake it for
    // the expected error.
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    std::string text = e.what();
    // rfind with position 0 can match only at the start of the text, so this is a "starts with"
    // check.
    EXPECT_EQ(text.rfind("Building Kubernetes config: ", 0), 0u) << text;
    EXPECT_NE(text.find("no configuration has been provided"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(
        " (hint: Ensure cluster name is specified correctly in context configuration)"))
        << text;
  }

  // This YAML names no cluster, so building still fails, but since text was given the message says
  // that an explicit config was used.
  flags_.yaml->set("apiVersion: v1\nkind: Config\n");
  try {
    factory_.rest_config();
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Building Kubernetes config (explicit config given): ", 0), 0u)
        << e.what();
  }

  // The YAML has to be cleared first: while it is set, the path and the context are ignored.
  flags_.yaml->set("");
  flags_.path->set(file_);
  flags_.context->set("nope");
  try {
    factory_.rest_config();
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("nope"), std::string::npos) << text;
    // A wrong context name is reported by name, and the general hint about the cluster name is
    // left off.
    EXPECT_EQ(text.find("hint"), std::string::npos) << text;
  }
}

TEST_F(ConfigFactoryTest, NamespaceFlagFallbacks) {
  flags_.path->set(file_);
  // The deleter does nothing because factory_ is a member of the fixture; a normal shared_ptr
  // would try to delete it.
  auto config = std::shared_ptr<ConfigFactory>(&factory_, [](ConfigFactory*) {});
  struct Case {
    std::string flag;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {{"given", "from-env", "given"},
               {"", "from-env", "from-env"},
               {"", "", "dev"},
               {"", std::nullopt, "dev"}};
  for (const auto& c : cases) {
    ScopedEnv env("JEX_NAMESPACE", c.env);
    std::string name;
    NamespaceNameFlag flag(name, config, "JEX_NAMESPACE");
    if (!c.flag.empty()) flag.set(c.flag);
    flag.resolve();
    EXPECT_EQ(name, c.want);
    // The flag's own text stays empty in each row, even where `name` has become "given"; the
    // result is read from the bound string.
    EXPECT_EQ(flag.string(), "");
  }

  // Without a usable kubeconfig the name stays empty and no error is raised.
  flags_.path->set((dir_ / "missing").string());
  std::string name;
  NamespaceNameFlag flag(name, config, "JEX_NAMESPACE");
  EXPECT_NO_THROW(flag.resolve());
  EXPECT_EQ(name, "");
}

TEST(NodeSummaryTest, OldestNodeAndCount) {
  auto node = [](const char* name, const char* created) {
    return nlohmann::json{{"metadata", {{"name", name}, {"creationTimestamp", created}}}};
  };
  EXPECT_EQ(summarize_nodes(nlohmann::json::array()), "");
  EXPECT_EQ(summarize_nodes(nlohmann::json::array({node("solo", "2024-01-01T00:00:00Z")})), "solo");
  // "b" comes first in the list but is two months younger. "a" and "c" share the oldest time and
  // "a" is named; the 2 counts the nodes besides it.
  EXPECT_EQ(summarize_nodes(nlohmann::json::array({node("b", "2024-03-01T00:00:00Z"),
                                                   node("a", "2024-01-01T00:00:00Z"),
                                                   node("c", "2024-01-01T00:00:00Z")})),
            "a, 2+");
}

}  // namespace
}  // namespace trisk::cmd::core

namespace trisk::cmd::core {
namespace {

// Serves a fixed configuration, as a resolved kubeconfig would.
class FixedConfigFactory : public ConfigFactory {
 public:
  // Read on each rest_config call, so a test can switch to failure after the factory has been
  // used.
  bool fail = false;
  void configure_client(int, float) override {}
  void configure_context_resolver(Resolver) override {}
  void configure_path_resolver(Resolver) override {}
  void configure_yaml_resolver(Resolver) override {}
  std::string default_namespace() override { return "default"; }
  kube::RestConfig rest_config() override {
    if (fail) throw base::Error("Building Kubernetes config: boom");
    kube::RestConfig c;
    c.host = "https://127.0.0.1:6443";
    return c;
  }
};

// Wraps no other UI and catches print_line alone, which is the call the target notice arrives by.
class LinesUI : public plugin::ui::WrappingUI {
 public:
  LinesUI() : plugin::ui::WrappingUI(nullptr) {}
  std::vector<std::string> lines;
  void print_line(std::string_view t) override { lines.emplace_back(t); }
};

TEST(DepsFactoryTest, FreshClientsAndOneTargetNotice) {
  auto store = kube::memstore::new_seeded_store();
  // The younger node is added first, so naming node-a in the notice depends on the creation time
  // and not on the order in the store.
  for (auto [name, created] :
       {std::pair{"node-b", "2024-05-01T00:00:00Z"}, std::pair{"node-a", "2024-01-01T00:00:00Z"}}) {
    store->add({{"apiVersion", "v1"},
                {"kind", "Node"},
                {"metadata", {{"name", name}, {"creationTimestamp", created}}}});
  }
  int built = 0;
  bool discarded_warnings = false;
  auto config = std::make_shared<FixedConfigFactory>();
  auto ui = std::make_shared<LinesUI>();
  DepsFactoryImpl deps(config, ui, [&](const kube::RestConfig& c) {
    ++built;
    // Overwritten by each build, so the check after the calls sees the value from the last client
    // built.
    discarded_warnings = c.discard_warnings;
    return kube::memstore::new_client(store, c.host);
  });

  auto core = deps.core_client();
  EXPECT_EQ(core.core_v1().nodes()->list()["items"].size(), 2u);
  deps.plonctrl_client();
  deps.package_client();
  deps.dynamic_client();
  EXPECT_TRUE(discarded_warnings);
  // Asked before the count is checked, so the 5 below also shows that reading the host builds no
  // client.
  EXPECT_EQ(deps.rest_host(), "https://127.0.0.1:6443");
  // Four clients plus the one that listed the nodes for the notice.
  EXPECT_EQ(built, 5);
  ASSERT_EQ(ui->lines.size(), 1u);
  EXPECT_EQ(ui->lines[0], "Target cluster 'https://127.0.0.1:6443' (nodes: node-a, 1+)");

  // An error from the configuration passes through as it is, with no "Building Core clientset: "
  // in front; that prefix belongs to failures of the client builder.
  config->fail = true;
  try {
    deps.core_client();
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Building Kubernetes config: boom");
  }
}

TEST(DepsFactoryTest, BuildFailuresNameTheClientAndNoticeWithoutNodes) {
  auto config = std::make_shared<FixedConfigFactory>();
  auto ui = std::make_shared<LinesUI>();
  bool broken = true;
  // The builder reads `broken` by reference, so the same factory fails first and works later in
  // this test.
  DepsFactoryImpl deps(config, ui, [&](const kube::RestConfig&) -> std::shared_ptr<kube::Client> {
    if (broken) throw base::Error("bad CA");
    return kube::memstore::new_client(std::make_shared<kube::memstore::Store>());
  });
  struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {{[&] { deps.core_client(); }, "Building Core clientset: bad CA"},
               {[&] { deps.dynamic_client(); }, "Building Dynamic clientset: bad CA"},
               {[&] { deps.plonctrl_client(); }, "Building packaging clientset: bad CA"},
               {[&] { deps.package_client(); }, "Building packaging clientset: bad CA"}};
  for (auto& c : cases) {
    try {
      c.call();
      FAIL() << "expected " << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The failed calls printed nothing, and they must not use up the one notice: it still has to
  // appear after the first success below.
  EXPECT_TRUE(ui->lines.empty());
  // A store without a node resource: the listing fails and the notice has no node part.
  broken = false;
  deps.core_client();
  // The second call shows that the notice is not repeated, even though the first one could not
  // list the nodes.
  deps.core_client();
  ASSERT_EQ(ui->lines.size(), 1u);
  EXPECT_EQ(ui->lines[0], "Target cluster 'https://127.0.0.1:6443'");
}

}  // namespace
}  // namespace trisk::cmd::core
