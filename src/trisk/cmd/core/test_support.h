#pragma once
// Unit-test support for package commands: the real DepsFactoryImpl over one in-memory object store
// (kube/memstore), so a command's test builds its clients, prints the "Target cluster" notice and
// wraps errors exactly as in a run against a cluster, and a UI that captures what it prints.
// Header only; a test using it links jex_kube_memstore (TEST_DEPS in the module's CMakeLists.txt).
//
//   core::testing::MemoryCluster cluster("team");     // the context's namespace is "team"
//   cluster.client()->resource(kube::gvrs::kPackageRepositories, "team")->create(repo);
//   core::testing::CapturedUI captured;
//   std::vector<std::string> columns;
//   auto cmd = new_list_cmd(new_list_options(captured.ui, cluster.deps, {"jex", true}, columns),
//                           *cluster.flags);
//   EXPECT_EQ(cmd->execute({}, captured.out, captured.err), 0) << captured.err.str();

#include <memory>
#include <sstream>
#include <string>

#include "kube/memstore/store.h"
#include "kube/rest_config.h"
#include "plugin/ui/layers.h"
#include "plugin/ui/writer_ui.h"
#include "trisk/cmd/core/factories.h"

namespace trisk::cmd::core::testing {

// A configuration factory without a kubeconfig: a fixed REST configuration and default namespace.
class FixedConfigFactory : public ConfigFactory {
 public:
  explicit FixedConfigFactory(std::string default_namespace = "default",
                              std::string host = "https://127.0.0.1:6443")
      : namespace_(std::move(default_namespace)), host_(std::move(host)) {}
  void configure_client(int, float) override {}
  void configure_context_resolver(Resolver) override {}
  void configure_path_resolver(Resolver) override {}
  void configure_yaml_resolver(Resolver) override {}
  std::string default_namespace() override { return namespace_; }
  kube::RestConfig rest_config() override {
    kube::RestConfig config;
    config.host = host_;
    return config;
  }

 private:
  std::string namespace_, host_;
};

// One in-memory cluster: every client the DepsFactory builds works on `store`. The default
// namespace exists (created when it is not one of the standard ones).
struct MemoryCluster {
  explicit MemoryCluster(std::string default_namespace = "default")
      : config(std::make_shared<FixedConfigFactory>(default_namespace)) {
    if (default_namespace != "default" && default_namespace != "kube-public" &&
        default_namespace != "kube-system") {
      store->add({{"apiVersion", "v1"},
                  {"kind", "Namespace"},
                  {"metadata", {{"name", default_namespace}}}});
    }
  }

  // A client over the same store, for seeding objects and playing the controller.
  std::shared_ptr<kube::Client> client() const { return kube::memstore::new_client(store); }

  std::shared_ptr<kube::memstore::Store> store = kube::memstore::new_seeded_store();
  std::shared_ptr<FixedConfigFactory> config;
  // Where the "Target cluster" notice goes (a run prints it through the shared UI, and the output
  // adapter drops it).
  std::ostringstream notice_out, notice_err;
  std::istringstream notice_in;
  std::shared_ptr<plugin::ui::UI> notice_ui =
      std::make_shared<plugin::ui::WriterUI>(notice_out, notice_err, notice_in);
  std::shared_ptr<DepsFactoryImpl> deps = std::make_shared<DepsFactoryImpl>(
      config, notice_ui, [store = store](const kube::RestConfig& c) {
        return kube::memstore::new_client(store, c.host);
      });
  std::shared_ptr<FlagsFactory> flags = std::make_shared<FlagsFactory>(config, deps);
};

// The UI a command prints through, writing into strings (standard output and standard error).
struct CapturedUI {
  std::ostringstream out, err;
  std::istringstream in;
  std::shared_ptr<plugin::ui::ConfUI> ui =
      std::make_shared<plugin::ui::ConfUI>(std::make_shared<plugin::ui::WriterUI>(out, err, in));
};

}  // namespace trisk::cmd::core::testing
