/*
 * Runs a small command end to end against an in-memory cluster. The test writes two repositories
 * through the cluster's client, then executes a probe command that reads them back through the
 * dependency factory and prints a table. The namespace, the table text and the target notice are
 * then checked, so flags, factory and store have to agree.
 */
#include "trisk/cmd/core/test_support.h"

#include <gtest/gtest.h>

#include "cli/command.h"
#include "kube/typed.h"
#include "trisk/cmd/core/namespace_flags.h"
#include "trisk/cmd/core/table.h"
#include "trisk/cmd/core/tree_opts.h"

namespace trisk::cmd::core::testing {
namespace {

// A leaf built like a package command: options record, namespace flag, clients from the factory.
struct ProbeOptions {
  std::shared_ptr<plugin::ui::UI> ui;
  std::shared_ptr<DepsFactory> deps_factory;
  core::NamespaceFlags NamespaceFlags;
  void run() {
    // Reads the namespace at call time, because the flag value is only settled once the command
    // executes.
    auto repos = deps_factory->plonctrl_client().packaging_v1alpha1().package_repositories(
        NamespaceFlags.name);
    plugin::ui::Table table;
    table.header = {{"name", "Name", false}};
    kube::Json list = repos->list();
    for (const auto& item : list["items"]) {
      table.rows.push_back({plugin::ui::new_value_string(item["metadata"]["name"])});
    }
    print_table(*ui, {}, table);
  }
};

TEST(MemoryCluster, CommandsSeeTheSeededStoreThroughTheRealFactory) {
  MemoryCluster cluster("team");
  auto repos = cluster.client()->resource(kube::gvrs::kPackageRepositories, "team");
  for (const char* name : {"one", "two"}) {
    repos->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                   {"kind", "PackageRepository"},
                   {"metadata", {{"name", name}, {"namespace", "team"}}}});
  }
  CapturedUI captured;
  // Shared ownership lets the command's callback below keep the record, and with it the bound flag
  // target, alive.
  auto o = std::make_shared<ProbeOptions>();
  o->ui = captured.ui;
  o->deps_factory = cluster.deps;
  auto cmd = cli::make_command("probe");
  // Binds the namespace flag to `o->NamespaceFlags`, the same object `run()` reads later.
  o->NamespaceFlags.set_with_package_command_tree_opts(*cmd, *cluster.flags,
                                                       PackageCommandTreeOpts{"jex", true});
  cmd->run = [o](cli::Command&, const cli::Args&) { o->run(); };

  // The namespace falls back to the configuration's default.
  ASSERT_EQ(cmd->execute({}, captured.out, captured.err), 0) << captured.err.str();
  EXPECT_EQ(o->NamespaceFlags.name, "team");
  // An exact match on the captured output also shows that the target notice went to its own stream
  // and did not mix with the table.
  EXPECT_EQ(captured.out.str(), "  NAME  \n  one   \n  two   \n");
  EXPECT_EQ(cluster.notice_out.str(), "Target cluster 'https://127.0.0.1:6443'\n");
}

}  // namespace
}  // namespace trisk::cmd::core::testing
