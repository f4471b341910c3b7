#pragma once
// The options record the package command tree shares with every command: the UI, the logger, the
// config/deps/flags factories, and the values of the global flags (UI, logger, Kubernetes API and
// kubeconfig flags). The tree fills it (trisk/cmd/tree.h); command modules take what they need from
// it and depend on core only.

#include <memory>
#include <string>
#include <vector>

#include "plugin/ui/layers.h"
#include "trisk/cmd/core/factories.h"
#include "trisk/cmd/core/ui_logger.h"

namespace trisk::cmd::core {

struct UIFlags {
  bool tty = false;
  bool color = false;
  bool json = false;
  bool non_interactive = false;
  std::vector<std::string> columns;
};

struct LoggerFlags {
  bool debug = false;
};

// The one shared options record of the tree: what every command module receives (the UI, the
// logger, the factories of its clients and flags) besides the tree options.
struct TriskOptions {
  explicit TriskOptions(const std::string& binary_name) : kubeconfig_flags(binary_name) {}

  std::shared_ptr<plugin::ui::ConfUI> ui;
  std::shared_ptr<UILogger> logger;
  std::shared_ptr<ConfigFactory> config_factory;
  std::shared_ptr<DepsFactory> deps_factory;
  // Handed to command constructors.
  std::shared_ptr<FlagsFactory> flags_factory;

  core::UIFlags ui_flags;
  core::LoggerFlags logger_flags;
  core::KubeAPIFlags kube_api_flags;
  core::KubeconfigFlags kubeconfig_flags;
};

}  // namespace trisk::cmd::core
