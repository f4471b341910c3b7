#pragma once
// Help examples and input files of the package commands.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trisk::cmd::core {

struct PackageCommandTreeOpts;

struct Example {
  std::string description;
  std::vector<std::string> args;
};

struct Examples {
  std::vector<Example> items;

  // "# description \n<binary> arg arg ..." per example, separated by an empty line; with positional
  // arguments, an argument equal to `flag_to_drop` is left out (its value becomes positional).
  std::string description(std::string_view flag_to_drop, const PackageCommandTreeOpts& opts) const;
};

// The same rendering with the options spelled out.
std::string examples_description(const std::vector<Example>& examples,
                                 std::string_view flag_to_drop, std::string_view binary_name,
                                 bool positional_args);

class FileSource {
 public:
  virtual ~FileSource() = default;
  // The whole content. Throws base::Error naming the source.
  virtual std::string bytes() const = 0;
};

class StdinSource : public FileSource {
 public:
  std::string bytes() const override;
};

class LocalFileSource : public FileSource {
 public:
  explicit LocalFileSource(std::string path) : path_(std::move(path)) {}
  std::string bytes() const override;

 private:
  std::string path_;
};

// "-" reads standard input to its end; any other path the whole local file.
std::unique_ptr<FileSource> new_input_file(std::string_view path);

}  // namespace trisk::cmd::core
