/*
 * Renders command examples as help text and reads a command's input whole, from standard input or
 * a local file, behind one interface.
 */
#include "trisk/cmd/core/examples.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "trisk/cmd/core/tree_opts.h"

namespace trisk::cmd::core {

std::string examples_description(const std::vector<Example>& examples,
                                 std::string_view flag_to_drop, std::string_view binary_name,
                                 bool positional_args) {
  std::string out;
  for (size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "# " + examples[i].description + " \n";
    out += binary_name;
    for (const auto& arg : examples[i].args) {
      // Only an exact match is skipped: dropping "-p" turns "-p web" into "web", while "-p=web"
      // stays as it is. An empty flag name drops nothing.
      if (positional_args && !flag_to_drop.empty() && arg == flag_to_drop) continue;
      out += " " + arg;
    }
  }
  return out;
}

std::string Examples::description(std::string_view flag_to_drop,
                                  const PackageCommandTreeOpts& opts) const {
  return examples_description(items, flag_to_drop, opts.binary_name, opts.positional_args);
}

std::string StdinSource::bytes() const {
  std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) throw base::errorf("Reading standard input: {}", base::errno_text(errno));
  return data;
}

std::string LocalFileSource::bytes() const { return base::read_file(path_); }

// Picks the source without reading it; input is touched only when bytes() is called. A local file
// that is itself named "-" has to be given as "./-".
std::unique_ptr<FileSource> new_input_file(std::string_view path) {
  if (path == "-") return std::make_unique<StdinSource>();
  return std::make_unique<LocalFileSource>(std::string(path));
}

}  // namespace trisk::cmd::core
