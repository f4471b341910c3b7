#pragma once
// The files an installation stores in Secrets: the values file and the overlay arguments. Both are
// read (and checked to be YAML) before anything is written to the cluster, so a bad file never
// leaves half an installation behind. Standard input ("-") is read once and shared, so the values
// file and an overlay argument may both be "-".

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trisk::cmd::package::installed::resources {

class Inputs {
 public:
  using StdinReader = std::function<std::string()>;
  // Reads the process's standard input by default.
  explicit Inputs(StdinReader read_stdin = {});

  // The values file's bytes (standard input for "-"). Throws "Reading data values file '%s': %s"
  // when it cannot be read or is not YAML.
  std::string values_file(const std::string& path);

  // The overlays Secret's data (key to bytes) for the overlay arguments, numbered from 0: "-" is
  // "%04d-stdin.yaml"; a ".yaml"/".yml" file "%04d-<base name>"; other files are skipped; a
  // directory contributes its ".yaml"/".yml" files that do not begin with "." (nested ones are an
  // error). Throws base::Error ("Reading file: %s", "Checking file '%s'", "Nested directories are
  // not supported by `--zub-overlay-file`", "Recursing through directory: %s: %s").
  std::map<std::string, std::string> overlay_files(const std::vector<std::string>& args);

 private:
  std::string stdin_text();

  StdinReader read_stdin_;
  std::optional<std::string> stdin_;
};

}  // namespace trisk::cmd::package::installed::resources
