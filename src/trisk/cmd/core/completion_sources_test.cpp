/*
 * Runs shell completion against an in-memory cluster and compares the printed candidates. A
 * fixture seeds namespaces, installations and packages, then builds a small command tree whose
 * completion functions come from one CompletionSources; a test hands the typed words to
 * cli::complete and checks the text that comes back. The client builder given to the look-ups
 * records each configuration it receives, which is how the deadline and the number of clients are
 * checked. Other tests call the look-ups directly with configurations or builders that throw, or
 * parse flags by hand and ask for the target namespace.
 */
#include "trisk/cmd/core/completion_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "kube/typed.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/test_support.h"

namespace trisk::cmd::core {
namespace {

using kube::Json;

// A variable of the tests' own, so a namespace set in the shell that runs them cannot change the
// results.
constexpr const char* kNamespaceVariable = "COMPLETION_SOURCES_TEST_NAMESPACE";

Json install(const std::string& name, const std::string& ns) {
  return {{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
          {"kind", "PackageInstall"},
          {"metadata", {{"name", name}, {"namespace", ns}}}};
}

// The object name joins both parts, as in "web.example.com.1.2.0", so two versions of one package
// can live in the same namespace. The candidates come from the spec fields, not from this name.
Json package(const std::string& ref, const std::string& version, const std::string& ns) {
  return {{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", ref + "." + version}, {"namespace", ns}}},
          {"spec", {{"refName", ref}, {"version", version}}}};
}

// A cluster with installations and packages in two namespaces, a command tree whose `get` and
// `install` complete from it as the package commands do, and the configurations its look-ups
// were built with.
struct Fixture {
  // The members below are initialized before this body runs, so the cluster, the sources and the
  // root command are ready to use here.
  Fixture() {
    auto client = cluster.client();
    // Only "other" is created here; the remaining namespaces the tests expect come with
    // MemoryCluster.
    client->resource(kube::gvrs::kNamespaces)
        ->create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}});
    for (const auto& [name, ns] : {std::pair{"web", "team"}, {"worker", "team"}, {"db", "other"}}) {
      client->resource(kube::gvrs::kPackageInstalls, ns)->create(install(name, ns));
    }
    // 1.2.0 and 1.10.0 are picked to show the order of versions: candidates are sorted as text, so
    // 1.10.0 is expected before 1.2.0.
    for (const auto& [ref, number, ns] : {std::tuple{"web.example.com", "1.2.0", "team"},
                                          {"web.example.com", "1.10.0", "team"},
                                          {"wiki.example.com", "0.1.0", "team"},
                                          {"db.example.com", "2.0.0", "other"}}) {
      client->resource(kube::gvrs::kPackages, ns)->create(package(ref, number, ns));
    }

    get = cli::make_command("get");
    get_ns.set_with_env(*get, *cluster.flags, kNamespaceVariable);
    get->flags().bool_var(all_namespaces, "all-namespaces", "A", false, "");
    get->valid_args_function = first_argument(sources.object_names(kube::gvrs::kPackageInstalls));
    get->register_flag_completion("namespace", sources.namespace_names());
    root->add_command(get);

    auto versions = cli::make_command("versions");
    versions_ns.set_with_env(*versions, *cluster.flags, kNamespaceVariable);
    versions->valid_args_function = first_argument(sources.package_names_or_versions());
    root->add_command(versions);

    auto install = cli::make_command("install");
    install_ns.set_with_env(*install, *cluster.flags, kNamespaceVariable);
    install->flags().string_var(package_name, "package", "p", "", "");
    install->flags().string_var(version, "version", "", "", "");
    install->register_flag_completion("package", sources.package_names());
    // The argument is the flag's long name, and its value is looked up when completion runs, so a
    // package given with the short -p counts as well.
    install->register_flag_completion("version", sources.package_versions("package"));
    root->add_command(install);
  }

  // The `__complete` lines: candidates, then ":<directive>".
  std::string complete(const cli::Args& words) {
    cli::Completions c = cli::complete(*root, words, false);
    std::string out;
    for (const auto& v : c.values) out += v + "\n";
    return out + ":" + std::to_string(c.directive) + "\n";
  }

  // Must stay above `sources`, whose initializer reads cluster.config; members are initialized in
  // the order they are declared.
  testing::MemoryCluster cluster{"team"};
  std::vector<kube::RestConfig> built;
  // The builder captures `this`, and the completion functions keep copies of `sources` and with it
  // this pointer, so a Fixture must stay where it was built and not be copied or moved. Each
  // client opens the same store, so a look-up sees what the constructor wrote.
  CompletionSources sources{cluster.config, [this](const kube::RestConfig& c) {
                              built.push_back(c);
                              return kube::memstore::new_client(cluster.store, c.host);
                            }};
  cli::CommandPtr root = cli::make_command("package");
  cli::CommandPtr get;
  NamespaceFlags get_ns, versions_ns, install_ns;
  bool all_namespaces = false;
  std::string package_name, version;
};

TEST(CompletionSources, CandidatesFromTheCluster) {
  struct Case {
    cli::Args words;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The context's namespace, filtered by what is typed.
      {{"get", ""}, "web\nworker\n:4\n"},
      {{"get", "wo"}, "worker\n:4\n"},
      {{"get", "x"}, ":4\n"},
      // -n and -A on the line, before or after the word.
      {{"get", "-n", "other", ""}, "db\n:4\n"},
      {{"get", "--namespace=other", "d"}, "db\n:4\n"},
      {{"get", "-A", ""}, "db\nweb\nworker\n:4\n"},
      // One name only.
      {{"get", "web", ""}, ":4\n"},
      // Namespaces after -n.
      {{"get", "-n", ""}, "default\nkube-public\nkube-system\nother\nteam\n:4\n"},
      {{"get", "--namespace", "o"}, "other\n:4\n"},
      // Package names, then NAME/VERSION once "/" is typed.
      {{"versions", ""}, "web.example.com\nwiki.example.com\n:4\n"},
      {{"versions", "web.example.com/"}, "web.example.com/1.10.0\nweb.example.com/1.2.0\n:4\n"},
      {{"versions", "web.example.com/1.2"}, "web.example.com/1.2.0\n:4\n"},
      {{"versions", "nothing/"}, ":4\n"},
      {{"versions", "-n", "other", "db.example.com/"}, "db.example.com/2.0.0\n:4\n"},
      // Versions of the package given with -p; none without it.
      {{"install", "x", "-p", ""}, "web.example.com\nwiki.example.com\n:4\n"},
      {{"install", "x", "-p", "web.example.com", "--version", ""}, "1.10.0\n1.2.0\n:4\n"},
      {{"install", "x", "--version", ""}, ":4\n"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so that flags parsed for one line, such as -A, cannot carry over
    // into the next.
    Fixture f;
    EXPECT_EQ(f.complete(c.words), c.out) << base::join(c.words, " ");
  }
}

TEST(CompletionSources, OneBoundedRequestWithoutNoticeOrRetry) {
  Fixture f;
  EXPECT_EQ(f.complete({"get", ""}), "web\nworker\n:4\n");
  // One completion builds one client. ASSERT stops the test here, since the lines below index the
  // first entry.
  ASSERT_EQ(f.built.size(), 1u);
  // The fixture passes no deadline of its own, so this checks the default argument.
  EXPECT_EQ(f.built[0].timeout, kCompletionDeadline);
  EXPECT_TRUE(f.built[0].discard_warnings);
  // The clients of the commands print the "Target cluster" notice; a look-up does not.
  EXPECT_EQ(f.cluster.notice_out.str(), "");
}

TEST(CompletionSources, TheVariableNamesTheNamespaceWhenTheLineDoesNot) {
  ::setenv(kNamespaceVariable, "other", 1);
  // Built after the variable is set, and both completions run before it is unset, so it is there
  // whenever the flag reads it.
  Fixture f;
  // The line without -n goes first, because both lines share one tree and a flag parsed earlier
  // could still be set.
  std::string from_variable = f.complete({"get", ""});
  std::string from_flag = f.complete({"get", "-n", "team", ""});
  ::unsetenv(kNamespaceVariable);
  EXPECT_EQ(from_variable, "db\n:4\n");
  EXPECT_EQ(from_flag, "web\nworker\n:4\n");
}

// A configuration that cannot be built, as from a malformed kubeconfig.
class BrokenConfig : public testing::FixedConfigFactory {
 public:
  // names() needs this configuration and contexts() needs the list below, so the two overrides
  // break both routes.
  kube::RestConfig rest_config() override {
    throw base::Error("Building Kubernetes config: no configuration has been provided");
  }
  std::vector<std::string> context_names() override {
    throw base::Error("error loading config file");
  }
};

TEST(CompletionSources, AnyFailureGivesNoCandidates) {
  // The default HTTP builder is in place, but rest_config throws before there is a configuration
  // to give it, so no connection is tried.
  CompletionSources broken_config(std::make_shared<BrokenConfig>());
  EXPECT_EQ(broken_config.names(kube::gvrs::kPackageInstalls, "team"), std::vector<std::string>{});
  EXPECT_EQ(broken_config.contexts(), std::vector<std::string>{});

  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit ClientBuilder.
  auto refusing = [](const kube::RestConfig&) -> std::shared_ptr<kube::Client> {
    throw base::Error("Unauthorized");
  };
  // Here the configuration resolves and the failure comes one step later, when the client is
  // built.
  CompletionSources refused(std::make_shared<testing::FixedConfigFactory>("team"), refusing);
  EXPECT_EQ(refused.packages("team"), std::vector<std::string>{});
  EXPECT_EQ(refused.versions("web.example.com", "team"), std::vector<std::string>{});

  // Items without a name or with one of another type are left out, not fatal.
  testing::MemoryCluster cluster("team");
  // The refName is the number 7 where text is expected. It is the only package in the namespace,
  // so leaving it out gives an empty list.
  cluster.client()
      ->resource(kube::gvrs::kPackages, "team")
      ->create({{"apiVersion", "data.packaging.ostrim.dev/v1alpha1"},
                {"kind", "Package"},
                {"metadata", {{"name", "odd.1.0.0"}, {"namespace", "team"}}},
                {"spec", {{"refName", 7}, {"version", "1.0.0"}}}});
  CompletionSources sources(cluster.config, [&](const kube::RestConfig& c) {
    return kube::memstore::new_client(cluster.store, c.host);
  });
  EXPECT_EQ(sources.packages("team"), std::vector<std::string>{});
}

TEST(CompletionSources, TargetNamespace) {
  Fixture f;
  cli::Command& get = *f.get;
  EXPECT_EQ(CompletionSources::target_namespace(get), "team");
  get.flags().parse({"-n", "other"});
  EXPECT_EQ(CompletionSources::target_namespace(get), "other");
  // Nothing resets the flags between the two parses, so this checks -A on top of the earlier `-n
  // other`: -A wins.
  get.flags().parse({"-A"});
  EXPECT_EQ(CompletionSources::target_namespace(get), "");
  // A command without a namespace flag has none to offer names from.
  cli::Command plain("plain");
  // nullopt differs from the "" above: "" means every namespace, while nullopt means that there is
  // no namespace to look in.
  EXPECT_EQ(CompletionSources::target_namespace(plain), std::nullopt);
}

}  // namespace
}  // namespace trisk::cmd::core
