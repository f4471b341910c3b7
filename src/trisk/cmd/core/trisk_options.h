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
  bool TTY = false;
  bool Color = false;
  bool JSON = false;
  bool NonInteractive = false;
  std::vector<std::string> Columns;
};

struct LoggerFlags {
  bool Debug = false;
};

// The one shared options record of the tree: what every command module receives (the UI, the
// logger, the factories of its clients and flags) besides the tree options.
struct TriskOptions {
  explicit TriskOptions(const std::string& binary_name) : KubeconfigFlags(binary_name) {}

  std::shared_ptr<plugin::ui::ConfUI> ui;
  std::shared_ptr<UILogger> logger;
  std::shared_ptr<ConfigFactory> configFactory;
  std::shared_ptr<DepsFactory> depsFactory;
  // Handed to command constructors.
  std::shared_ptr<FlagsFactory> flagsFactory;

  core::UIFlags UIFlags;
  core::LoggerFlags LoggerFlags;
  core::KubeAPIFlags KubeAPIFlags;
  core::KubeconfigFlags KubeconfigFlags;
};

}  // namespace trisk::cmd::core
